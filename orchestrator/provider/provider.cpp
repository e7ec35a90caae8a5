/*
 * Defines the package's sentinel errors, builds the two failures that wrap one with details, and
 * turns messages, tools and model entries into JSON. Raw JSON text held in a message or tool is
 * parsed first and embedded as a value, so bad text fails the whole conversion. A model entry
 * holds no such text, and its conversion returns plain JSON instead of a Result.
 */
#include "provider/provider.h"

#include <fmt/format.h>

#include "base/jsonenc.h"

namespace kuv::provider {

using base::Fail;

const base::Error ErrUnsupported = base::Error::Sentinel("provider: unsupported capability");
const base::Error ErrNoTranscription = base::Error::Sentinel("provider: this vendor does not transcribe audio");
const base::Error ErrNoModelList = base::Error::Sentinel("provider: this vendor does not list its models");
const base::Error ErrCannotRead = base::Error::Sentinel("provider: this model cannot read that kind of file");
const base::Error ErrModelDisabled = base::Error::Sentinel("provider: model is disabled");
const base::Error ErrVendorDisabled = base::Error::Sentinel("provider: vendor is disabled");
const base::Error ErrUnknownVendor = base::Error::Sentinel("provider: unknown vendor");
const base::Error ErrNoEndpoint = base::Error::Sentinel("provider: vendor has no endpoint");
const base::Error ErrMachineUnreachable = base::Error::Sentinel("provider: there is no way to reach that machine");
const base::Error ErrStreamCut = base::Error::Sentinel("provider: the answer stream ended before it was finished");
const base::Error ErrTokenLimit = base::Error::Sentinel("provider: the answer reached its token limit");

// The text is the bare reason, such as "max_output_tokens"; callers recognise the case by finding
// ErrTokenLimit in the chain with base::Is, not by the text.
base::Error TokenLimit(std::string_view reason) { return base::Error::Wrapping(std::string(reason), {ErrTokenLimit}); }

// Names the file and its media type but leaves out its content.
base::Error CannotRead(const FilePart& f) {
  return base::Errorf(
      "{}: this model was given {} ({}), which it cannot read; point that file type at a model that can", ErrCannotRead,
      f.FileName, f.MediaType);
}

namespace {

// Empty text becomes null instead of an error. For anything else that does not parse, the message
// is fixed and does not repeat the text.
base::Result<base::Json> RawJson(std::string_view text) {
  if (text.empty()) return base::Json(nullptr);
  auto j = base::ParseJson(text);
  if (!j) return base::Fail("provider: not a JSON value");
  return std::move(*j);
}

}  // namespace

base::Result<base::Json> ToJson(const Message& m) {
  base::Json j = base::Json::object();
  j["role"] = m.Role;
  base::PutOmitEmpty(j, "content", m.Content);
  if (!m.ToolCalls.empty()) {
    base::Json calls = base::Json::array();
    for (const auto& c : m.ToolCalls) {
      // Args of {"city":"Paris"} is embedded as an object, not as a quoted string. One call with
      // bad Args fails the whole message.
      auto args = RawJson(c.Args);
      if (!args) return base::Fail(args.error());
      calls.push_back(base::Json{{"id", c.ID}, {"name", c.Name}, {"args", std::move(*args)}});
    }
    j["tool_calls"] = std::move(calls);
  }
  base::PutOmitEmpty(j, "tool_call_id", m.ToolCallID);
  base::PutOmitEmpty(j, "reasoning", m.Reasoning);
  if (!m.Files.empty()) {
    base::Json files = base::Json::array();
    for (const auto& f : m.Files) files.push_back(base::Json{{"file_name", f.FileName}, {"media_type", f.MediaType}});
    j["files"] = std::move(files);
  }
  return j;
}

// All three keys are written even when empty: a tool without a schema gets "input_schema": null.
base::Result<base::Json> ToJson(const ToolDef& t) {
  auto schema = RawJson(t.InputSchema);
  if (!schema) return base::Fail(schema.error());
  return base::Json{{"name", t.Name}, {"description", t.Description}, {"input_schema", std::move(*schema)}};
}

base::Json ToJson(const ModelInfo& m) {
  base::Json j{{"id", m.ID}};
  base::PutOmitEmpty(j, "name", m.Name);
  return j;
}

}  // namespace kuv::provider
