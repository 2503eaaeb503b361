#pragma once
// Every record of a project, in one include.
#include "ov/core/model/actor.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/finite.hpp"
#include "ov/core/model/graph.hpp"
#include "ov/core/model/history.hpp"
#include "ov/core/model/job.hpp"
#include "ov/core/model/media.hpp"
#include "ov/core/model/project.hpp"
#include "ov/core/model/provenance.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/model/transition.hpp"
