#pragma once
// The names that the writers whose files a record names give them in a project's
// "media/generated" folder, for those who must tell such files from the person's own (the
// sweep at a project's opening, a job's run taking up what an earlier one left).
#include <optional>
#include <string_view>

namespace ov_core::model {

// The job that a file of media/generated belongs to, by its name: a job's result is
// "<job id>.<extension>" (an extension without dots), and what its run writes first is an
// owned temporary of such a name (sys::OwnedTemp: the result's, or "<job id>.headers" for a
// download's headers). Nothing for a name of neither form; any other name gives its text
// before the last dot, which only the records can tell to be a job's id.
std::optional<std::string_view> job_of_generated_file(std::string_view name);

// Whether `name` is one the previs export gives its video: "previs_<mode>_<32 hexadecimal
// digits>.mp4".
bool is_previs_video_name(std::string_view name);

}  // namespace ov_core::model
