/*
 * Turns the tool records into JSON, words the approval question a person sees, and checks or
 * repairs tool names. Approval texts fall back step by step, from wording set on the schema to
 * general sentences chosen by risk. Input schemas are built as JSON, stored as text and parsed
 * again when a whole tool schema is written out. Owners are kept as prefixed text, and the
 * functions that write a prefix must agree with the one that reads it back.
 */
#include "tool/tool.h"

#include <charconv>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kuv::tool {
namespace {

// Takes an unsigned byte and accepts ASCII only, so every byte of a multi-byte character is
// refused. ValidName and UsableName share it, which is why the repaired text passes ValidName's
// character check.
bool NameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Embeds the text as real JSON where it parses, so a schema is not written as a quoted string.
// Empty text becomes null, and text that does not parse is kept as a string so that it remains
// visible.
Json RawOrNull(std::string_view text) {
  if (text.empty()) return nullptr;
  if (auto v = base::ParseJson(text)) return *v;
  return std::string(text);
}

Shown Make(std::string_view as, std::string field, std::string with) {
  return Shown{std::move(field), std::string(as), std::move(with)};
}

}  // namespace

std::string Paired(std::string_view as) {
  if (as == "body") return "content_type";
  if (as == "table") return "columns";
  // Other kinds have no paired name, so callers must expect an empty string.
  return "";
}

Shown Text(std::string field, std::string with) { return Make("text", std::move(field), std::move(with)); }
Shown Table(std::string field, std::string with) { return Make("table", std::move(field), std::move(with)); }
Shown Body(std::string field, std::string with) { return Make("body", std::move(field), std::move(with)); }
Shown Command(std::string field, std::string with) { return Make("command", std::move(field), std::move(with)); }
Shown SQL(std::string field, std::string with) { return Make("sql", std::move(field), std::move(with)); }
Shown YAML(std::string field, std::string with) { return Make("yaml", std::move(field), std::move(with)); }
Shown JavaScript(std::string field, std::string with) { return Make("javascript", std::move(field), std::move(with)); }
Shown Payload(std::string field, std::string with) { return Make("payload", std::move(field), std::move(with)); }
Shown Records(std::string field, std::string with) { return Make("records", std::move(field), std::move(with)); }
Shown Value(std::string field, std::string with) { return Make("value", std::move(field), std::move(with)); }

Json ToJson(const TopicEdge& e) {
  Json j = Json::object();
  j["to"] = e.To;
  j["type"] = e.Type;
  j["when"] = e.When;
  return j;
}

Json ToJson(const Topic& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["body"] = t.Body;
  // Edges are left out when there are none, whereas the other three members are always written.
  if (!t.Edges.empty()) {
    Json edges = Json::array();
    for (const auto& e : t.Edges) edges.push_back(ToJson(e));
    j["edges"] = std::move(edges);
  }
  return j;
}

Json ToJson(const Option& o) {
  Json j = Json::object();
  j["value"] = o.Value;
  j["label"] = o.Label;
  return j;
}

Json ToJson(const Field& f) {
  Json j = Json::object();
  j["key"] = f.Key;
  j["label"] = f.Label;
  j["type"] = f.Type;
  // Written whether true or false, so a reader of the form need not assume a default.
  j["required"] = f.Required;
  base::PutOmitEmpty(j, "secret", f.Secret);
  if (!f.Options.empty()) {
    Json options = Json::array();
    for (const auto& o : f.Options) options.push_back(ToJson(o));
    j["options"] = std::move(options);
  }
  base::PutOmitEmpty(j, "default", f.Default);
  base::PutOmitEmpty(j, "help", f.Help);
  base::PutOmitEmpty(j, "span", f.Span);
  return j;
}

Json ToJson(const Section& s) {
  Json j = Json::object();
  j["title"] = s.Title;
  base::PutOmitEmpty(j, "hint", s.Hint);
  // Stays an array even for a section without fields.
  Json fields = Json::array();
  for (const auto& f : s.Fields) fields.push_back(ToJson(f));
  j["fields"] = std::move(fields);
  return j;
}

std::string RiskSentence(std::string_view risk) {
  if (risk == kInternalWrite) {
    return "This changes something saved in your workspace. Read it before you allow it.";
  }
  if (risk == kAdminAction) return "This changes settings or who can do what. Read it before you allow it.";
  if (risk == kFinancialAction) {
    return "This can move money or change what you are billed. Read it before you allow it.";
  }
  if (risk == kDestructiveAction) {
    return "This deletes or overwrites something, and it cannot be undone. Read it before you allow it.";
  }
  if (risk == kExternalCommunication) {
    return "This sends something to a place outside your workspace. Read what it would send before you "
           "allow it.";
  }
  // Catches read-only and unknown risks alike, so a risk added later gets this general sentence
  // until it has a branch of its own.
  return "Read this before you allow it.";
}

// Takes the first text that is not empty, from the most specific to the tool's own name, which
// ValidName requires to be non-empty.
std::string Schema::ConfirmTitle() const {
  if (!ApprovalTitle.empty()) return ApprovalTitle;
  if (!FriendlyName.empty()) return FriendlyName;
  return Name;
}

std::string Schema::ConfirmDescription() const {
  // A prompt set on the schema replaces everything, including the sentence about the risk.
  if (!ApprovalPrompt.empty()) return ApprovalPrompt;
  // What the tool does comes first, so that a call without arguments (the
  // clock's) still shows something to read.
  if (About.empty()) return RiskSentence(Risk);
  // Must come before the general case, because RiskSentence has no wording of its own for
  // read-only tools. Without an About text, a read-only tool has already received the general
  // sentence above.
  if (Risk == kReadOnly) return About + " It only reads: nothing is changed.";
  return About + " " + RiskSentence(Risk);
}

std::string Schema::AdminDescription() const { return About.empty() ? Description : About; }

Json ToJson(const Schema& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["friendly_name"] = s.FriendlyName;
  j["description"] = s.Description;
  base::PutOmitEmpty(j, "about", s.About);
  if (!s.Settings.empty()) {
    Json settings = Json::array();
    for (const auto& sec : s.Settings) settings.push_back(ToJson(sec));
    j["settings"] = std::move(settings);
  }
  // The schema is held as text, so it is parsed here to appear as a nested object.
  j["input_schema"] = RawOrNull(s.InputSchema);
  j["kind"] = s.Kind;
  base::PutOmitEmpty(j, "service", s.Service);
  base::PutOmitEmpty(j, "remote_name", s.RemoteName);
  j["risk"] = s.Risk;
  j["requires_approval"] = s.RequiresApproval;
  base::PutOmitEmpty(j, "always_ask", s.AlwaysAsk);
  base::PutOmitEmpty(j, "approval_title", s.ApprovalTitle);
  base::PutOmitEmpty(j, "approval_prompt", s.ApprovalPrompt);
  base::PutOmitEmpty(j, "friendly_narration", s.FriendlyNarration);
  base::PutOmitEmpty(j, "async", s.Async);
  return j;
}

std::string ObjectSchema(const std::vector<Property>& properties,
                         const std::optional<std::vector<std::string>>& required, MemberOrder order) {
  Json members = Json::object();
  for (const auto& p : properties) {
    Json one = {{"type", p.Type}};
    // Extra is laid over the type, so a "type" inside it would win; the description is set
    // afterwards and wins over one in Extra.
    for (const auto& [key, value] : p.Extra.items()) one[key] = value;
    one["description"] = p.Description;
    // Properties are keyed by name, so a second one with the same name replaces the first.
    members[p.Name] = std::move(one);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(members)}};
  // No value and an empty list differ: the first leaves "required" out, the second writes [].
  // InputSchema passes no value when nothing is required.
  if (required) schema["required"] = *required;
  // Sorting comes last so that it covers "required" and the nested members too; otherwise they
  // stay in the order they were added.
  if (order == MemberOrder::kSorted) schema = base::SortedKeys(schema);
  // Texts and names only: nothing here lacks a JSON form.
  return base::EncodeJson(schema).value_or("");
}

base::Result<void> ValidName(std::string_view name) {
  if (name.empty()) return base::Fail("a tool must have a name");
  // Counts characters rather than bytes, so the number in the message matches what a person sees.
  // A name that is both too long and badly spelled is reported as too long.
  size_t count = base::RuneCount(name);
  if (count > kMaxNameLength) {
    return base::Fail(fmt::format("the name is {} characters, and a model accepts at most {}", count, kMaxNameLength));
  }
  for (char c : name) {
    if (!NameByte(static_cast<unsigned char>(c))) {
      return base::Fail("the name may hold only letters, numbers, underscores and hyphens");
    }
  }
  return {};
}

std::string UsableName(std::string_view text) {
  std::string out;
  // Enough for the whole result, since each "_" stands for at least one byte of input.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (NameByte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One mark for a whole character; a byte that starts none is one.
    out += '_';
    char32_t r;
    size_t n = base::DecodeRune(text, i, r);
    // A decoder answer of 0 still has to move one byte on, or the loop would never end. A two-byte
    // "é" advances by 2 and leaves a single "_", and "my tool" becomes "my_tool".
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::optional<int64_t> Owner::Instance() const {
  constexpr std::string_view kPrefix = "agent:";
  if (!text_.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(text_).substr(kPrefix.size());
  if (rest.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // All three checks are needed: ec catches missing digits and overflow, the end position catches
  // leftovers as in "agent:12x", and the last refuses 0 and negatives such as "agent:-3".
  // "agent:12" gives 12.
  if (ec != std::errc() || end != rest.data() + rest.size() || n <= 0) return std::nullopt;
  return n;
}

// The prefix must match the one Owner::Instance strips; any positive n written here reads back
// unchanged. The session and app prefixes make Instance return nothing.
Owner OwnerOfAgent(int64_t n) { return Owner(fmt::format("agent:{}", n)); }
Owner OwnerOfSession(int64_t id) { return Owner(fmt::format("session:{}", id)); }
Owner OwnerOfApp(std::string_view uid) { return Owner(fmt::format("app:{}", uid)); }

Json ToJson(const Card& c) {
  Json j = Json::object();
  j["title"] = c.Title;
  j["description"] = c.Description;
  // The member is absent, not null, when a card has no preview.
  if (c.Preview) {
    Json p = Json::object();
    p["kind"] = c.Preview->Kind;
    p["data"] = c.Preview->Data;
    j["preview"] = std::move(p);
  }
  return j;
}

}  // namespace kuv::tool
