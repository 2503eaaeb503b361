#pragma once
// A generation job as the open project's copy holds it.
//
// No view draws a job's inputs, and a project of many jobs held a parsed tree of them per job
// (about 2.8 KB each for what agents send): the copy keeps them as the compact text the store
// wrote and parses them only when asked for. The store writes one text per value (compact,
// keys sorted), so a re-read row whose text is unchanged holds the same inputs. Every other
// field is the stored record's.
#include <string>

#include "ov/core/json.hpp"
#include "ov/core/model/job.hpp"

namespace ov_app {

struct CopiedJob : ov_core::model::AsyncJob {
  // The inputs as the store wrote them; the inherited `inputs_json` stays null.
  std::string inputs_text = "null";

  CopiedJob() = default;
  // The record with its inputs written as the store writes them.
  explicit CopiedJob(ov_core::model::AsyncJob job);
  // A job of a copy read, whose `inputs_json` is the column's stored text (a string value).
  static CopiedJob from_stored(ov_core::model::AsyncJob read);

  // The inputs parsed; text that does not read gives null, as the store's own reader does.
  ov_core::json::Value inputs() const;
  // The whole record, as the store's reads give it.
  ov_core::model::AsyncJob record() const;

  friend bool operator==(const CopiedJob&, const CopiedJob&) = default;
};

}  // namespace ov_app
