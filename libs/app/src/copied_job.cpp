/*
 * Holds a job whose free-form inputs are kept as text, parsed only when inputs() or record() asks.
 * The inherited inputs_json is emptied, so readers must go through those two.
 */
#include "ov/app/copied_job.hpp"

#include <utility>

#include "ov/project/columns.hpp"

namespace ov_app {

namespace json = ov_core::json;
namespace model = ov_core::model;

CopiedJob::CopiedJob(model::AsyncJob job) : model::AsyncJob(std::move(job)) {
  inputs_text = ov_core::storage::free_json_text(inputs_json);
  inputs_json = json::Value();
}

CopiedJob CopiedJob::from_stored(model::AsyncJob read) {
  // Inputs stored as a JSON string already are the text and are moved over unparsed; other values
  // are turned into text by the constructor.
  if (!read.inputs_json.is_string()) return CopiedJob(std::move(read));
  CopiedJob out;
  out.inputs_text = std::move(read.inputs_json.get_ref<std::string&>());
  read.inputs_json = json::Value();
  static_cast<model::AsyncJob&>(out) = std::move(read);
  return out;
}

json::Value CopiedJob::inputs() const { return ov_core::storage::stored_free_json(inputs_text); }

model::AsyncJob CopiedJob::record() const {
  model::AsyncJob out = *this;
  out.inputs_json = inputs();
  return out;
}

}  // namespace ov_app
