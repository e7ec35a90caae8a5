/*
 * Defines the sentinel errors for a parked and a failed turn, and converts a Heard message to and
 * from JSON.
 */
#include "agent/turn.h"

namespace kuv::agent {

const base::Error ErrTurnParked = base::Error::Sentinel("agent: turn parked for approval");
const base::Error ErrTurnFailed = base::Error::Sentinel("agent: turn failed");

base::Json ToJson(const Heard& h) {
  base::Json j = base::Json::object();
  j["text"] = h.Text;
  if (!h.Attachments.empty()) j["attachments"] = h.Attachments;
  return j;
}

// Absent or null fields leave h as it was and attachments are appended, so pass a fresh Heard. A
// failure can leave h partly filled, for example with its text set and a later attachment refused.
base::Result<void> FromJson(const base::Json& j, Heard& h) {
  if (!j.is_object()) return base::Fail("heard: not a JSON object");
  if (auto it = j.find("text"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("heard: text is not a string");
    h.Text = it->get<std::string>();
  }
  if (auto it = j.find("attachments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("heard: attachments is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return base::Fail("heard: an attachment is not a string");
      h.Attachments.push_back(v.get<std::string>());
    }
  }
  return {};
}

}  // namespace kuv::agent
