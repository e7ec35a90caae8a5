// Reading a tool's arguments by key into the tool's own record: keys it does
// not know are ignored, a missing required key or a value of the wrong JSON
// type makes the arguments unreadable, in the JSON reader's words.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/tools/mod/result.h"

namespace kuv::desktop {

class ArgReader {
 public:
  // `fields` names the record's fields in order; with `positional` an array
  // of the fields in that order is read as well as an object.
  ArgReader(const nlohmann::json& args, std::initializer_list<std::string_view> fields, bool positional = false,
            std::string_view record = "Args");

  // Each reads one field into `out` (left as it is when absent and not
  // required); the first fault is kept and later reads do nothing.
  void Text(std::string_view key, std::string& out, bool required = false);
  void Bool(std::string_view key, bool& out);
  void Unsigned(std::string_view key, uint64_t& out);
  void Signed(std::string_view key, int64_t& out, bool required = false);
  // Absent and null both leave `out` empty.
  void OptionalText(std::string_view key, std::optional<std::string>& out);
  void Texts(std::string_view key, std::vector<std::string>& out);
  // The array under `key`, or nothing when absent (or after a fault).
  const nlohmann::json* List(std::string_view key);
  // Takes over another reader's fault (one of an element).
  void Adopt(const ArgReader& element);

  // The first fault in the JSON reader's words; empty when none.
  const std::string& Fault() const { return fault_; }

  // "the arguments could not be read: {}" for the first fault, else nothing.
  std::optional<ToolResult> Refusal() const;

 private:
  const nlohmann::json* Find(std::string_view key, bool required);
  void SetFault(std::string text);

  const nlohmann::json& args_;
  std::vector<std::string_view> fields_;
  bool positional_;
  std::string fault_;
};

}  // namespace kuv::desktop
