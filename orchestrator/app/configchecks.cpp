// The checks that the configuration forms share with the rest of the
// server: which models may read files or transcribe, which brain may keep
// an agent's memory, what a workflow definition may say, and the brains
// screen read in one go.
#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "app/vendors.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "model/names.h"
#include "skillpkg/skillpkg.h"
#include "store/config.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// Builds the prefix in three steps: the name becomes a slug, a slug over 64 bytes is cut, and the
// dashes the cut may leave at either end are stripped. A slug of 63 letters, "-" and "c" has 65
// bytes; the cut leaves the dash as byte 64, and stripping it gives the 63 letters. The result is
// empty when the name yields no slug, as "!!!" does, and MCPServerProblems reports an empty prefix
// under the name.
std::string MCPToolPrefix(std::string_view name) {
  constexpr size_t kPrefixLimit = 64;
  std::string slug = model::Slugify(name);
  if (slug.size() <= kPrefixLimit) return slug;
  // Cut on a character boundary, so that tool names stay valid UTF-8.
  slug = std::string(skillpkg::CutAt(slug, kPrefixLimit));
  // An all-dash remainder has to leave here as empty text: substr throws when its start is npos.
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Checks name, address and sign-in type independently, so one call can report all three; an empty
// map means the server is accepted. Each field holds at most one message, the first that applies.
// ToolPrefix is read as given and not derived here, so the caller has to fill it from
// MCPToolPrefix first.
FieldProblems MCPServerProblems(const model::MCPServer& server) {
  FieldProblems problems;
  if (server.Name.empty()) {
    problems["name"] = "a name is required";
  } else if (server.ToolPrefix.empty()) {
    problems["name"] = "the name gave nothing to derive a tool prefix from";
  }
  if (server.URL.empty()) {
    problems["url"] = "the service's address is required";
  } else if (auto url = boost::urls::parse_uri(server.URL); !url || url->encoded_host().empty()) {
    problems["url"] = "not a usable address";
  } else if (const std::string scheme = base::AsciiLower(url->scheme()); scheme != "https" && scheme != "http") {
    problems["url"] = "the address must be http or https";
  }
  static constexpr std::array<std::string_view, 3> kAuthTypes = {"none", "api_key", "oauth"};
  // The match is exact: neither empty text nor "API_KEY" is accepted.
  if (std::find(kAuthTypes.begin(), kAuthTypes.end(), server.AuthType) == kAuthTypes.end()) {
    problems["auth_type"] = "must be none, api_key or oauth";
  }
  return problems;
}

// Reports at most one message per rule, under "file_rules." and its zero-based index, so the
// second rule's is "file_rules.1". The checks write to the same key in turn, so a later one
// replaces an earlier: a rule with a bad type and an unknown model shows "no such model".
FieldProblems Vendors::FileRulesProblems(const Context& ctx, int64_t workspace_id,
                                         const std::vector<model::FileRule>& rules) {
  FieldProblems problems;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    const std::string key = fmt::format("file_rules.{}", i);
    // No types means the rule matches every file. Of three rules, such a one is reported at index
    // 0 or 1 and accepted at index 2.
    if (rule.Types.empty() && i + 1 != rules.size()) {
      problems[key] = "a rule for every file has to be the last one, or the rules below it can never match";
    }
    for (const auto& type : rule.Types) {
      if (std::find(model::kDefaultFileTypes.begin(), model::kDefaultFileTypes.end(), type) ==
          model::kDefaultFileTypes.end()) {
        problems[key] = fmt::format("a rule names only pictures and PDFs; {} is not one of those", type);
      }
    }
    auto m = models_.GetByID(ctx, workspace_id, rule.ModelID);
    if (!m) {
      problems[key] = "no such model";
    } else if (m->Type != "chat") {
      problems[key] = fmt::format("must be a model that can read a file; {} is a {} model", m->ModelKey, m->Type);
    }
  }
  return problems;
}

// Returns the message to show, or empty text when the choice is fine. Choosing no model is fine
// too; a chosen one has to be found in the workspace and be of type "stt".
std::string Vendors::AudioModelProblem(const Context& ctx, int64_t workspace_id, std::optional<int64_t> model_id) {
  if (!model_id) return {};
  auto m = models_.GetByID(ctx, workspace_id, *model_id);
  if (!m) return "no such model";
  if (m->Type != "stt") return fmt::format("must be a model that transcribes; {} is a {} model", m->ModelKey, m->Type);
  return {};
}

namespace {

// The first member of an object that is not among the known keys, quoted.
std::optional<std::string> UnknownKey(const base::Json& doc, std::initializer_list<std::string_view> known) {
  // Anything but an object has no members to name, so it passes here and its shape is left to
  // model::FromJson.
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    // Dumping the key as JSON adds the quotes and escapes special characters, so it can go into a
    // message as it is.
    if (std::find(known.begin(), known.end(), key) == known.end()) return base::Json(key).dump();
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first problem, so the order of the checks decides which message is shown: empty
// text, JSON syntax, unknown fields, decoding, then the kind and the profile's values. Nothing
// decoded is handed back; success says only that the text is acceptable.
Result<> ValidateDefinition(std::string_view definition) {
  if (base::TrimSpace(definition).empty()) return Fail(Errorf("definition is required"));
  // Only the first JSON value counts; whatever follows it is not read.
  auto first = base::ParseFirstJson(definition);
  if (!first) return Fail(Errorf("definition: the text is not JSON"));
  const base::Json& doc = *first;
  model::Definition d;
  if (auto unknown = UnknownKey(doc, {"kind", "profile"}))
    return Fail(Errorf("definition: unknown field {}", *unknown));
  // The document is const, so indexing cannot add a missing member; the profile is therefore read
  // only once it is known to be there.
  if (doc.is_object() && doc.contains("profile")) {
    if (auto unknown =
            UnknownKey(doc["profile"], {"model_id", "system_prompt", "reasoning", "tools", "approval_ttl_seconds"})) {
      return Fail(Errorf("definition: unknown field {}", *unknown));
    }
  }
  if (auto r = model::FromJson(doc, d); !r) return Fail(Errorf("definition: {}", r.error()));
  if (d.Kind != "profile") return Fail(Errorf("definition: kind must be \"profile\""));
  if (!d.Profile) return Fail(Errorf("definition: a profile is required"));
  const auto& p = *d.Profile;
  // An absent model_id is allowed, but 0 or a negative number is not. Whether such a model exists
  // is not looked up here.
  if (p.ModelID && *p.ModelID <= 0) return Fail(Errorf("definition: model_id must name a model"));
  // Both ends are included: 60 and 604800 pass, 59 and 604801 fail. The message prints them as
  // durations, 1m0s and 168h0m0s (604800 / 3600 = 168).
  if (p.ApprovalTTLSeconds && (*p.ApprovalTTLSeconds < 60 || *p.ApprovalTTLSeconds > 604800)) {
    return Fail(Errorf("definition: approval_ttl_seconds must be between {} and {}",
                       base::FormatDuration(std::chrono::seconds(60)),
                       base::FormatDuration(std::chrono::seconds(604800))));
  }
  if (p.Tools) {
    // An empty list passes; one empty name refuses the whole definition. Names are not compared
    // with the tools that exist.
    for (const auto& name : *p.Tools) {
      if (name.empty()) return Fail(Errorf("definition: a tool must have a name"));
    }
  }
  return {};
}

}  // namespace kuv::app
