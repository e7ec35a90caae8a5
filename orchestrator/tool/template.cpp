/*
 * Gives templates their shared behaviour: JSON forms for action prompts, results and sign-in
 * grants, a name-keyed registry, and small functions that derive or check what an administrator
 * types. The functions that take a config parse its JSON text afresh on every call and answer with
 * false or empty tokens when it cannot be read. Email checks go through a cursor-based reader that
 * first extracts a mailbox's bare address and then compares it with the typed text. The registry
 * is the one piece of shared mutable state, so a reader-writer lock guards it; the workspace id
 * travels inside the context instead.
 */
#include "tool/template.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace kuv::tool {
namespace {

constexpr std::string_view kExampleAddress = "name@example.com";
constexpr std::string_view kExampleDomain = "contoso.onmicrosoft.com";
// ForWorkspace writes under this key and WorkspaceOf reads it, both as int64_t; the key and the
// type must stay the same on both sides.
const std::string kWorkspaceKey = "kuv.tool.template.workspace";

// ---- A mailbox after RFC 5322: an addr-spec, or a phrase and <addr-spec> ----

bool Atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The dot is not among these characters: DotAtom and Word deal with it themselves, because an
  // address allows it only between atoms.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A recursive-descent reader over one text, with i_ as the cursor its methods share. A method that
// fails leaves i_ where it stopped, so whoever wants to try another form must put it back. It
// holds only a view, so the text must outlive the reader.
class MailboxReader {
 public:
  explicit MailboxReader(std::string_view s) : s_(s) {}

  // The bare address of the one mailbox the whole text is; nothing when it
  // is not one.
  std::optional<std::string> Read() {
    SkipBlanks();
    size_t start = i_;
    // The bare form is tried first. AtEnd skips trailing blanks, so "a@b " still yields "a@b".
    if (auto bare = AddrSpec(); bare && AtEnd()) return bare;
    i_ = start;
    // A display name of atoms and quoted strings, then <addr-spec>.
    while (i_ < s_.size() && s_[i_] != '<') {
      // A successful Word consumes at least one character, which keeps this loop finite. For
      // "a@b@c" it takes "a", then fails on the "@", and the whole text is refused.
      if (!Word()) return std::nullopt;
      SkipBlanks();
    }
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    auto bare = AddrSpec();
    // Blanks are not skipped inside the angle brackets, so "< a@b>" and "<a@b >" are both refused.
    if (!bare || i_ >= s_.size() || s_[i_] != '>') return std::nullopt;
    ++i_;
    if (!AtEnd()) return std::nullopt;
    return bare;
  }

 private:
  bool AtEnd() {
    SkipBlanks();
    return i_ == s_.size();
  }
  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool Word() {
    if (i_ < s_.size() && s_[i_] == '"') return Quoted().has_value();
    // Bytes from 0x80 up are let through so that a display name may be in UTF-8; the atoms of an
    // address accept ASCII only.
    size_t start = i_;
    while (i_ < s_.size() && (Atext(s_[i_]) || s_[i_] == '.' || static_cast<unsigned char>(s_[i_]) >= 0x80)) ++i_;
    return i_ > start;
  }
  // Expects the cursor on the opening quote and returns the text with both quotes put back,
  // leaving the cursor after the closing one.
  std::optional<std::string> Quoted() {
    std::string out = "\"";
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      // The backslash is dropped and the character after it kept unexamined, so an escaped quote
      // does not end the string.
      if (s_[i_] == '\\') {
        if (++i_ >= s_.size()) return std::nullopt;
      }
      out += s_[i_++];
    }
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    return out + "\"";
  }
  // Reads atoms joined by single dots and stops at the first character that is neither. An empty
  // atom fails the whole, which refuses ".a", "a..b" and "a.".
  std::optional<std::string> DotAtom() {
    std::string out;
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size() && Atext(s_[i_])) ++i_;
      if (i_ == start) return std::nullopt;
      out += s_.substr(start, i_ - start);
      if (i_ >= s_.size() || s_[i_] != '.') return out;
      out += '.';
      ++i_;
    }
  }
  std::optional<std::string> AddrSpec() {
    std::optional<std::string> local = (i_ < s_.size() && s_[i_] == '"') ? Quoted() : DotAtom();
    if (!local || i_ >= s_.size() || s_[i_] != '@') return std::nullopt;
    ++i_;
    std::optional<std::string> domain;
    if (i_ < s_.size() && s_[i_] == '[') {
      size_t close = s_.find(']', i_);
      if (close == std::string_view::npos) return std::nullopt;
      // The bracketed domain is copied with its brackets: in "a@[1.2]" the bracket opens at 2 and
      // closes at 6, so 6 + 1 - 2 = 5 characters are taken.
      domain = std::string(s_.substr(i_, close + 1 - i_));
      i_ = close + 1;
    } else {
      domain = DotAtom();
    }
    if (!domain) return std::nullopt;
    return *local + "@" + *domain;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// True for an empty text as well; DirectoryID checks the length of a group before asking.
bool Hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool DirectoryID(std::string_view s) {
  auto parts = base::Split(s, "-");
  const size_t sizes[] = {8, 4, 4, 4, 12};
  // The number of groups must be settled before the loop indexes parts up to 4.
  if (parts.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (parts[i].size() != sizes[i] || !Hex(parts[i])) return false;
  }
  return true;
}

bool Domain(std::string_view s) {
  auto labels = base::Split(s, ".");
  // A single label such as "contoso" is refused here, while "contoso..com" gets past and fails on
  // its empty middle label.
  if (labels.size() < 2) return false;
  for (const auto& label : labels) {
    if (label.empty()) return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// A string comes back without JSON quotes, so "on", true and 1 all become plain text that Ticked
// can compare.
std::string Printed(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::EncodeJson(v).value_or("");
}

// A missing member, one that is not a string and a time that does not parse all come back as no
// time.
std::optional<base::Time> TimeMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

std::string TextMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// ---- Records ----------------------------------------------------------------

Json ToJson(const ActionPrompt& p) {
  Json j = Json::object();
  j["action"] = p.Action;
  j["token"] = p.Token;
  j["title"] = p.Title;
  base::PutOmitEmpty(j, "hint", p.Hint);
  base::PutOmitEmpty(j, "submit", p.Submit);
  // The array is written even when there are no fields, unlike the hint and the submit label.
  Json fields = Json::array();
  for (const auto& f : p.Fields) fields.push_back(ToJson(f));
  j["fields"] = std::move(fields);
  return j;
}

Json ToJson(const ActionResult& r) {
  Json j = Json::object();
  j["ok"] = r.OK;
  base::PutOmitEmpty(j, "message", r.Message);
  if (r.Prompt) j["prompt"] = ToJson(*r.Prompt);
  base::PutOmitEmpty(j, "visit", r.Visit);
  base::PutOmitEmpty(j, "visiting", r.Visiting);
  // A Set that was never filled is null rather than an object, so both conditions are needed to
  // leave it out.
  if (r.Set.is_object() && !r.Set.empty()) j["set"] = r.Set;
  return j;
}

bool Tokens::Held() const { return !base::TrimSpace(AccessToken).empty(); }

// Uses the member names that TokensOf looks for under "grant", so the two must change together. A
// ConnectedBy of 0 is left out and reads back as 0.
Json ToJson(const Tokens& t) {
  Json j = Json::object();
  base::PutOmitEmpty(j, "access_token", t.AccessToken);
  base::PutOmitEmpty(j, "refresh_token", t.RefreshToken);
  if (t.ExpiresAt) j["expires_at"] = base::FormatRFC3339(*t.ExpiresAt);
  if (t.ConnectedAt) j["connected_at"] = base::FormatRFC3339(*t.ConnectedAt);
  base::PutOmitEmpty(j, "connected_by", t.ConnectedBy);
  base::PutOmitEmpty(j, "connected_by_name", t.ConnectedByName);
  return j;
}

// ---- The registry -------------------------------------------------------------

void TemplateRegistry::Add(std::shared_ptr<const Template> t) {
  std::unique_lock lock(mu_);
  std::string name = t->Name();
  // emplace would quietly keep the first template under a taken name, so the clash has to be found
  // before it.
  if (templates_.contains(name)) {
    fmt::print(stderr, "template already registered: {}\n", name);
    std::abort();
  }
  templates_.emplace(std::move(name), std::move(t));
}

// The match is exact, including case. The map's transparent comparison allows a lookup without
// building a std::string, and the shared pointer returned stays valid after the lock is released.
std::shared_ptr<const Template> TemplateRegistry::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = templates_.find(key);
  return it == templates_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Template>> TemplateRegistry::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Template>> out;
  // The map iterates in key order, which is what makes the list sorted by Name.
  for (const auto& [name, t] : templates_) out.push_back(t);
  return out;
}

// ---- Shared helpers -----------------------------------------------------------

std::string AliasFrom(std::string_view display_name) {
  std::string name = base::AsciiLower(base::TrimSpace(display_name));
  std::string out;
  // Notes a separator that has been seen but not written. It is written only when another letter
  // or digit follows, so " (" in "My CRM (EU)" gives one "_" and a trailing run gives none.
  bool pending = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      if (pending && !out.empty()) out += '_';
      out += c;
      pending = false;
    } else if (c >= '0' && c <= '9') {
      // Digits ahead of the first letter are dropped so that the result starts with a letter: "2
      // Fast 4 You" loses its 2 but keeps the 4, as "fast_4_you".
      if (out.empty()) {
        pending = true;
        continue;
      }
      if (pending) out += '_';
      out += c;
      pending = false;
    } else {
      // Bytes of non-ASCII letters land here too, so "Café Dé" becomes "caf_d".
      pending = true;
    }
  }
  // The cut can fall just after a separator: 48 letters, "_" and "bcd" shrink to 49 bytes ending
  // in "_", which is then removed to leave 48.
  if (out.size() >= 50) {
    out.resize(49);
    while (!out.empty() && out.back() == '_') out.pop_back();
  }
  return out;
}

std::string InputSchema(const std::vector<Param>& params, const std::map<std::string, std::string>& descriptions) {
  std::vector<Property> properties;
  std::vector<std::string> required;
  for (const auto& p : params) {
    auto given = descriptions.find(p.Key);
    bool replaced = given != descriptions.end() && !base::TrimSpace(given->second).empty();
    properties.push_back({.Name = p.Key,
                          .Type = p.Type,
                          .Description = replaced ? given->second : p.Description,
                          .Extra = p.Type == "array" ? Json{{"items", Json::object()}} : Json::object()});
    if (p.Required) required.push_back(p.Key);
  }
  // Sorting affects member names only; the "required" list keeps the order of the parameters.
  return ObjectSchema(properties, required.empty() ? std::nullopt : std::optional(required), MemberOrder::kSorted);
}

base::Result<void> CheckEmailAddress(std::string_view text) {
  if (text.empty()) return base::Fail("the email address is required");
  auto bare = MailboxReader(text).Read();
  if (bare) {
    if (*bare != text) {
      return base::Fail(fmt::format("give just the email address, like {}, with no name around it", kExampleAddress));
    }
    return {};
  }
  if (text.find('@') == std::string_view::npos) {
    return base::Fail(fmt::format("the email address needs an @, like {}", kExampleAddress));
  }
  return base::Fail(
      fmt::format("{} is not a complete email address: it should look like {}", base::Quote(text), kExampleAddress));
}

base::Result<void> CheckTenant(std::string_view text) {
  if (text.empty()) {
    return base::Fail(
        "the tenant is required: the directory (tenant) ID on the app's Overview page, or your organisation's domain");
  }
  if (DirectoryID(text) || Domain(text)) return {};
  return base::Fail(
      fmt::format("the tenant should be the directory (tenant) ID on the app's Overview page, or a domain such as {}",
                  kExampleDomain));
}

bool PersonalGoogle(std::string_view address) {
  size_t at = address.find('@');
  // Without an "@" the domain stays empty, so a plain "gmail.com" is not taken for an address.
  std::string domain = at == std::string_view::npos ? "" : base::AsciiLower(address.substr(at + 1));
  return domain == "gmail.com" || domain == "googlemail.com";
}

bool Ticked(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool ReachChat(std::string_view config) {
  auto doc = base::ParseJson(config);
  if (!doc || !doc->is_object()) return false;
  if (auto reach = doc->find("reach"); reach != doc->end() && reach->is_object()) {
    // A nested value that is not null decides alone, even when it is false:
    // {"reach":{"chat":false},"reach.chat":true} gives false. With null, the flat key is asked.
    if (auto chat = reach->find("chat"); chat != reach->end() && !chat->is_null()) return Ticked(Printed(*chat));
  }
  if (auto flat = doc->find("reach.chat"); flat != doc->end() && !flat->is_null()) return Ticked(Printed(*flat));
  return false;
}

Field ReachChatField(std::string_view what) {
  Field f;
  f.Key = "reach.chat";
  f.Label = "Proxy through Chat UI for local reach";
  f.Type = "checkbox";
  f.Span = 6;
  f.Help = fmt::format(
      "Tick this for a {} on a local network that cannot be reached from the internet, such as one in an office. "
      "The connection is made from the computer of whoever is using the tool.",
      what);
  return f;
}

Tokens TokensOf(std::string_view config) {
  Tokens t;
  auto doc = base::ParseJson(config);
  if (!doc || !doc->is_object()) return t;
  auto grant = doc->find("grant");
  if (grant == doc->end() || !grant->is_object()) return t;
  t.AccessToken = TextMember(*grant, "access_token");
  t.RefreshToken = TextMember(*grant, "refresh_token");
  t.ExpiresAt = TimeMember(*grant, "expires_at");
  t.ConnectedAt = TimeMember(*grant, "connected_at");
  // A string or a fractional number leaves ConnectedBy at 0, since get is called only on an
  // integer.
  if (auto by = grant->find("connected_by"); by != grant->end() && by->is_number_integer()) {
    t.ConnectedBy = by->get<int64_t>();
  }
  t.ConnectedByName = TextMember(*grant, "connected_by_name");
  return t;
}

base::Context ForWorkspace(const base::Context& ctx, int64_t workspace_id) {
  return ctx.WithValue(kWorkspaceKey, workspace_id);
}

int64_t WorkspaceOf(const base::Context& ctx) { return ctx.Value<int64_t>(kWorkspaceKey).value_or(0); }

}  // namespace kuv::tool
