/*
 * Turns the JSON arguments of an e-mail tool call into a typed request and carries it through a
 * check, an approval card and the run itself. CheckOf, CardsOf and HandlerOf each return a closure
 * that parses the arguments again and, for a send, looks up the attachments again, so nothing is
 * handed from one stage to the next. Parse checks the types of the arguments first and then reads
 * only what the action uses. The handler obtains a token where the mailbox has a grant, runs the
 * request, and runs it a second time only if the sign-in was refused and could be renewed.
 * Failures reach the agent as tool results worded so that it can act on them.
 */
#include "tools/email/calls.h"

#include <chrono>
#include <set>

#include "base/jsonenc.h"
#include "base/text.h"
#include "mail/html.h"
#include "mail/mime.h"
#include "tool/result.h"

namespace kuv::tools::email {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

constexpr int kLargestLimit = 100;
// Counted over to, cc and bcc together, after blank entries have been dropped.
constexpr size_t kMostRecipients = 100;
// One allowance for the whole call: looking up the attachments, getting the token, and both runs
// when the sign-in is renewed.
constexpr auto kCallLimit = std::chrono::seconds(60);
// Used for wrong types as well as for broken JSON, so {"uid": "5"} gets this sentence too.
constexpr std::string_view kNotJSON = "the arguments are not valid JSON";

// Absent and null count as not given: the result is true and `out` keeps what it held. False means
// only that the type is wrong.
bool CallsText(const Json& a, const char* key, std::string& out) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Appends to `out` without clearing it, and on a wrong element leaves behind those read before it,
// so a caller that wants the list must start from an empty one.
bool Texts(const Json& a, const char* key, std::vector<std::string>& out) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool UID(const Json& a, const char* key, uint32_t& out) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return true;
  // The parser stores a non-negative whole number as unsigned, so this one test refuses -1, 5.5
  // and "5" together.
  if (!it->is_number_unsigned()) return false;
  auto v = it->get<uint64_t>();
  // Message uids in IMAP are 32 bits wide. 4294967295 is accepted; 4294967296 would become 0 in
  // the cast below and so read as "not given".
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The decoded arguments, types checked; nothing else.
Result<Json> Decoded(std::string_view args) {
  // The parse reports failure through a discarded value, which has to be tested before the members
  // are looked at.
  Json a = base::ParseJsonValue(args);
  if (a.is_discarded() || !a.is_object()) return Fail(std::string(kNotJSON));
  // These three only receive values that are thrown away; the loops below want the verdict on the
  // type. `list` grows from key to key, which does no harm here.
  std::string s;
  std::vector<std::string> list;
  uint32_t n = 0;
  // Each known key is checked whatever the action is, so a search carrying a "reply_to" of the
  // wrong type is refused although it would not use it. Unknown keys pass unnoticed.
  for (const char* key : {"action", "folder", "from", "subject", "text", "body", "since", "before"}) {
    if (!CallsText(a, key, s)) return Fail(std::string(kNotJSON));
  }
  for (const char* key : {"to", "cc", "bcc", "attachments"}) {
    if (!Texts(a, key, list)) return Fail(std::string(kNotJSON));
  }
  for (const char* key : {"uid", "reply_to", "older_than"}) {
    if (!UID(a, key, n)) return Fail(std::string(kNotJSON));
  }
  if (auto it = a.find("unread"); it != a.end() && !it->is_null() && !it->is_boolean()) {
    return Fail(std::string(kNotJSON));
  }
  if (auto it = a.find("limit"); it != a.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(std::string(kNotJSON));
    auto v = it->get<int64_t>();
    // Only guards the later narrowing to int. A limit of 101 passes here and is refused in Parse
    // with a sentence that names the range.
    if (v < INT32_MIN || v > INT32_MAX) return Fail(std::string(kNotJSON));
  }
  return a;
}

// Str, List and UID below read arguments whose types Decoded has checked,
// so none of them can meet a value of the wrong type.
std::string Str(const Json& a, const char* key) {
  // The verdict can be ignored because Decoded has settled the type; a missing member gives an
  // empty string.
  std::string s;
  CallsText(a, key, s);
  return s;
}

std::vector<std::string> List(const Json& a, const char* key) {
  std::vector<std::string> out;
  Texts(a, key, out);
  return out;
}

// A blank value means no bound and is not an error. "2024-05-03" becomes midnight UTC at the start
// of that day.
Result<std::optional<base::Time>> CallsDay(const Json& a, const char* key) {
  std::string s(base::TrimSpace(Str(a, key)));
  if (s.empty()) return std::optional<base::Time>();
  auto fail = [&] { return Fail(Errorf("{} must be a date written YYYY-MM-DD", key)); };
  // Length, dashes and digits are settled before any conversion, because std::stoi throws on text
  // without digits and accepts signs and leading spaces.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return fail();
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return fail();
  }
  int y = std::stoi(s.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Catches what the shape cannot: "2024-13-01" and "2024-02-30" are well formed but name no day
  // of the calendar.
  if (!ymd.ok()) return fail();
  return std::optional<base::Time>(std::chrono::time_point_cast<base::Time::duration>(std::chrono::sys_days(ymd)));
}

// Blank entries are skipped, so the result can be empty although the argument was not. The first
// entry that does not parse ends the call and is quoted in the error.
Result<std::vector<Recipient>> AddressList(const Json& a, const char* key) {
  std::vector<Recipient> out;
  for (const auto& raw : List(a, key)) {
    std::string entry(base::TrimSpace(raw));
    if (entry.empty()) continue;
    // A NUL is refused before the address parser sees the entry. The text "a NUL" goes no further;
    // it only makes `parsed` a failure, so that the sentence below is used for both cases.
    auto parsed = entry.find('\0') == std::string::npos ? mail::mime::ParseAddress(entry)
                                                        : Result<mail::mime::Address>(Fail("a NUL"));
    if (!parsed) return Fail(Errorf("{} in {} is not an email address", base::Quote(entry), key));
    out.push_back({.Name = parsed->Name, .Addr = parsed->Addr});
  }
  return out;
}

// Addresses only. Display names are left out here and appear in the preview, through Shown.
std::string Joined(const std::vector<Recipient>& list) {
  std::string out;
  for (const auto& r : list) out += (out.empty() ? "" : ", ") + r.Addr;
  return out;
}

Json Shown(const std::vector<Recipient>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(mail::mime::Mailbox(r.Name, r.Addr, true));
  return out;
}

}  // namespace

// Expects arguments that Decoded has passed. The lists are read in the order to, cc, bcc, so with
// several bad addresses the error names the first one in that order.
Result<Draft> Outgoing(const Json& a) {
  Draft d;
  auto to = AddressList(a, "to");
  if (!to) return Fail(to.error());
  auto cc = AddressList(a, "cc");
  if (!cc) return Fail(cc.error());
  auto bcc = AddressList(a, "bcc");
  if (!bcc) return Fail(bcc.error());
  d.To = std::move(*to);
  d.Cc = std::move(*cc);
  d.Bcc = std::move(*bcc);
  // Tested on the parsed list and not on the argument, so that a "to" holding only blanks is
  // refused as well.
  if (d.To.empty()) return Fail("a message needs at least one recipient in to");
  size_t count = d.To.size() + d.Cc.size() + d.Bcc.size();
  if (count > kMostRecipients) {
    return Fail(Errorf("a message can go to at most {} recipients; this one has {}", kMostRecipients, count));
  }
  // Trimmed before the one-line test further down: "hi\n" becomes "hi" and passes, while
  // "one\ntwo" keeps its break and is refused.
  d.Subject = std::string(base::TrimSpace(Str(a, "subject")));
  std::string body = Str(a, "body");
  if (d.Subject.empty() && base::TrimSpace(body).empty()) return Fail("a message needs a subject or a body");
  // An HTML body is kept as written and a plain reading of it goes into Text, so Text carries the
  // words in both cases. The card relies on that to show what a formatted message says.
  if (mail::html::IsHTML(body)) {
    d.HTML = body;
    d.Text = mail::html::ReadHTML(body, true);
  } else {
    d.Text = body;
  }
  // The subject is one header line of the message, and a line break inside it would end that line
  // early.
  if (d.Subject.find_first_of("\r\n") != std::string::npos) return Fail("the subject must be one line");
  return d;
}

// Fills only the fields its action uses and leaves the rest at their defaults: a "uid" sent with a
// search is checked for its type and then ignored.
Result<Request> Parse(std::string_view args) {
  auto a = Decoded(args);
  if (!a) return Fail(a.error());
  Request r;
  r.Action = std::string(base::TrimSpace(Str(*a, "action")));
  r.Folder = std::string(base::TrimSpace(Str(*a, "folder")));
  // Applies to a send as well, where the folder says in which place the message named by reply_to
  // is found.
  if (r.Folder.empty()) r.Folder = "INBOX";
  if (r.Action.empty()) return Fail("action is required: search, read, send or folders");
  if (r.Action == "folders") return r;
  if (r.Action == "read") {
    // Leaves r.UID at 0 when the member is absent. IMAP gives no message the uid 0, so zero can
    // stand for "missing" in the test that follows.
    UID(*a, "uid", r.UID);
    if (r.UID == 0) return Fail("read needs the uid of a message, from a search of the same folder");
    return r;
  }
  if (r.Action == "search") {
    Query& q = r.Search;
    q.From = std::string(base::TrimSpace(Str(*a, "from")));
    q.Subject = std::string(base::TrimSpace(Str(*a, "subject")));
    q.Text = std::string(base::TrimSpace(Str(*a, "text")));
    for (const auto& t : List(*a, "to")) {
      std::string v(base::TrimSpace(t));
      if (!v.empty()) q.To.push_back(std::move(v));
    }
    auto since = CallsDay(*a, "since");
    if (!since) return Fail(since.error());
    auto before = CallsDay(*a, "before");
    if (!before) return Fail(before.error());
    q.Since = *since;
    q.Before = *before;
    // Tested for a boolean again because null passes Decoded; null leaves the query's own default
    // in place.
    if (auto it = a->find("unread"); it != a->end() && it->is_boolean()) q.Unread = it->get<bool>();
    if (auto it = a->find("limit"); it != a->end() && it->is_number_integer()) {
      auto limit = it->get<int64_t>();
      if (limit < 0 || limit > kLargestLimit) return Fail(Errorf("limit must be between 1 and {}", kLargestLimit));
      q.Limit = static_cast<int>(limit);
    }
    UID(*a, "older_than", q.OlderThan);
    return r;
  }
  if (r.Action == "send") {
    auto d = Outgoing(*a);
    if (!d) return Fail(d.error());
    r.Mail = std::move(*d);
    UID(*a, "reply_to", r.ReplyTo);
    // Keeps the first of equal ids and the order they came in: " f1 ", "f2", "f1", "" become f1,
    // f2. Comparing after trimming is what makes the two spellings of f1 equal.
    std::set<std::string> seen;
    for (const auto& raw : List(*a, "attachments")) {
      std::string id(base::TrimSpace(raw));
      if (id.empty() || !seen.insert(id).second) continue;
      r.FileIDs.push_back(std::move(id));
    }
    return r;
  }
  // Action names are compared exactly, so "Search" with a capital ends here.
  return Fail(Errorf("unknown action {}: use search, read, send or folders", base::Quote(r.Action)));
}

// Names the first recipient in "to" and counts the others over the three lists: one each in to, cc
// and bcc gives "and 2 more". Attachments are counted from the looked-up files, not from FileIDs,
// so the lookup has to come first.
std::string SendTitle(const Request& r) {
  const Draft& d = r.Mail;
  std::string title = "Send an email to " + (d.To.empty() ? "" : d.To.front().Addr);
  size_t all = d.To.size() + d.Cc.size() + d.Bcc.size();
  if (all > 1) title += fmt::format(" and {} more", all - 1);
  size_t files = d.Attachments.size();
  if (files == 1) title += " with an attachment";
  if (files > 1) title += fmt::format(" with {} attachments", files);
  return title;
}

// Lists bcc as well, so whoever approves sees each address the message goes to. A plain body is
// not repeated here, as the preview carries it.
std::string SendPrompt(const Config& c, const Request& r) {
  const Draft& d = r.Mail;
  std::string p = fmt::format("From {}\nTo {}\n", c.Address, Joined(d.To));
  if (!d.Cc.empty()) p += fmt::format("Cc {}\n", Joined(d.Cc));
  if (!d.Bcc.empty()) p += fmt::format("Bcc {}\n", Joined(d.Bcc));
  if (r.ReplyTo != 0) p += fmt::format("In reply to message {} in {}\n", r.ReplyTo, r.Folder);
  p += "Subject " + d.Subject;
  if (!d.Attachments.empty()) {
    std::string files;
    for (const auto& u : d.Attachments) files += (files.empty() ? "" : ", ") + u.Name + " (" + HumanSize(u.Size) + ")";
    p += "\nAttached " + files;
  }
  if (!d.HTML.empty()) p += "\n\nFormatted as HTML. What it says:\n\n" + d.Text;
  return p;
}

// Optional members are left out instead of being sent empty, so a reader has to test for cc, bcc,
// html, attachments and in_reply_to. "text" is present even when there is HTML.
Json PreviewOf(const Config& c, const Request& r) {
  const Draft& d = r.Mail;
  Json j{{"from", c.Address}, {"to", Shown(d.To)}};
  if (!d.Cc.empty()) j["cc"] = Shown(d.Cc);
  if (!d.Bcc.empty()) j["bcc"] = Shown(d.Bcc);
  j["subject"] = d.Subject;
  j["text"] = d.Text;
  if (!d.HTML.empty()) j["html"] = d.HTML;
  if (!d.Attachments.empty()) {
    Json list = Json::array();
    for (const auto& u : d.Attachments) list.push_back(Json{{"name", u.Name}, {"type", u.MediaType}, {"size", u.Size}});
    j["attachments"] = list;
  }
  if (r.ReplyTo != 0) j["in_reply_to"] = fmt::format("message {} in {}", r.ReplyTo, r.Folder);
  return j;
}

// Hands back a result the agent can read, not an error. A wrong uid is put down to the arguments,
// an unreachable server is marked transient, and a refused sign-in gets the remedy that fits the
// driver.
Result<tool::Result> Failure(const Config& c, const base::Error& err) {
  const std::string& text = err.Message();
  if (base::Is(err, ErrNoSuchMessage)) return tool::BadArguments(text + "; search the folder again for its uid");
  if (base::Is(err, mail::ErrUnreachable)) return tool::Transient(text);
  if (base::Is(err, ErrSignInRefused)) {
    if (c.Driver == "microsoft365") {
      return tool::Failed(text +
                          ". For Microsoft 365 the mailbox needs IMAP switched on (security defaults switch it off) "
                          "and SMTP AUTH switched on to send, and the person must sign in again on the tool's form "
                          "if their sign-in was revoked");
    }
    if (c.Driver == "google") {
      return tool::Failed(text +
                          ". Somebody who may use this mailbox signs in again on the tool's form in the console");
    }
    // The remaining drivers sign in with a password, and the configuration supplies the name that
    // kind of mailbox uses for it.
    return tool::Failed(text + ". The " + c.PasswordName() + " on the tool needs replacing");
  }
  return tool::Failed(text);
}

Result<tool::Result> AttachmentFailure(const base::Error& err) {
  // These two concern what the call asked to attach, so they count as bad arguments. Anything
  // else, such as a file that cannot be read, is a failure.
  if (base::Is(err, ErrCannotAttach) || base::Is(err, ErrNoUploads)) return tool::BadArguments(err.Message());
  return tool::Failed(err.Message());
}

namespace {

// The answer of one run of the call with that token.
Result<Json> Run(const base::Context& ctx, const Mailroom& room, const Config& c, const Request& r,
                 std::string_view token) {
  Sending sending{.Reach = room.Reach, .Clock = room.Clock};
  // A new message needs only the outgoing server. The mailbox is opened for a reply, because the
  // original has to be read from it.
  if (r.Action == "send" && r.ReplyTo == 0) {
    auto sent = Send(ctx, token, sending, c, r.Mail);
    if (!sent) return Fail(sent.error());
    return ToJson(*sent);
  }
  auto box = Mailbox::Open(ctx, token, room.Reach, c);
  if (!box) return Fail(box.error());
  // Closes the mailbox on each way out, the error returns included. Being declared after `box`, it
  // is destroyed before it, so the reference is still valid.
  struct Closer {
    Mailbox& m;
    ~Closer() { m.Close(); }
  } closer{**box};
  Mailbox& m = **box;
  if (r.Action == "folders") {
    auto folders = m.Folders();
    if (!folders) return Fail(folders.error());
    Json list = Json::array();
    for (const auto& f : *folders) list.push_back(ToJson(f));
    return Json{{"folders", list}};
  }
  if (r.Action == "search") {
    auto found = m.Search(r.Folder, r.Search);
    if (!found) return Fail(found.error());
    return ToJson(*found);
  }
  if (r.Action == "read") {
    auto msg = m.Read(r.Folder, r.UID);
    if (!msg) return Fail(msg.error());
    return ToJson(*msg);
  }
  // Only a reply gets this far, since Parse admits four actions and the other cases have returned.
  // If the original cannot be read, the function returns before anything is sent.
  auto original = m.OriginalOf(r.Folder, r.ReplyTo);
  if (!original) return Fail(original.error());
  // A copy, because the request must stay as it was: the handler may run the same request again
  // with a renewed token.
  Draft d = r.Mail;
  d.Reply = std::move(*original);
  auto sent = Send(ctx, token, sending, c, d);
  if (!sent) return Fail(sent.error());
  return ToJson(*sent);
}

}  // namespace

// An empty grant means the mailbox signs in without a token, and Run then gets an empty one. The
// closure owns its room, configuration and grant, so it can outlive the caller's.
tool::Handler HandlerOf(Mailroom room, Config c, std::shared_ptr<tool::Grant> grant) {
  return [room = std::move(room), c = std::move(c), grant = std::move(grant)](
             const base::Context& parent, const tool::Call& call) -> Result<tool::Result> {
    auto r = Parse(call.Args);
    if (!r) return tool::BadArguments(r.error().Message());
    auto [ctx, cancel] = base::WithTimeout(parent, kCallLimit);
    // Calls the cancel function on each return, so the timeout does not linger after an early
    // exit.
    struct Cancel {
      base::CancelFunc& f;
      ~Cancel() { f(); }
    } release{cancel};
    auto files = AttachmentsOf(ctx, room.Files.get(), r->FileIDs, call.WorkspaceID, call.UserID);
    if (!files) return AttachmentFailure(files.error());
    r->Mail.Attachments = std::move(*files);
    std::string token;
    if (grant) {
      auto t = grant->Token(ctx);
      if (!t) {
        return tool::Failed(fmt::format(
            "this mailbox is not signed in to {}: {}. Somebody who may use it signs in on the tool's form in the "
            "console",
            c.Provider(), t.error().Message()));
      }
      token = std::move(*t);
    }
    auto answer = Run(ctx, room, c, *r, token);
    // Only a refused sign-in is tried again, and only once. Repeating a send after some other
    // failure could deliver the message twice.
    if (!answer && grant && base::Is(answer.error(), ErrSignInRefused)) {
      auto renewed = grant->Renew(ctx, token);
      if (!renewed) {
        return tool::Failed(fmt::format(
            "the sign-in to {} has ended and could not be renewed ({}). Somebody who may use this mailbox signs in "
            "again on the tool's form in the console",
            c.Provider(), renewed.error().Message()));
      }
      // A second refusal is not renewed again; it falls through to Failure like any other error.
      answer = Run(ctx, room, c, *r, *renewed);
    }
    if (!answer) return Failure(c, answer.error());
    return tool::Success(*answer);
  };
}

namespace {

// A call refused with that answer.
tool::Validation Refused(const Result<tool::Result>& answer) {
  tool::Validation v;
  if (answer) v.Result = *answer;
  return v;
}

}  // namespace

tool::Validator CheckOf(Mailroom room, Config c) {
  return [room = std::move(room), c = std::move(c)](const base::Context& ctx, const tool::Call& call) {
    auto r = Parse(call.Args);
    if (!r) return Refused(tool::BadArguments(r.error().Message()));
    // Folders, search and read change nothing that a person must agree to, so they pass without
    // approval once the arguments are sound.
    if (r->Action != "send") return tool::Validation{.OK = true};
    // Comes before the attachments, so a mailbox that cannot send is refused without looking up
    // any file.
    if (!c.CanSend()) {
      return Refused(tool::Blocked(std::string(ErrNoOutgoingServer.Message()) +
                                   ": it only reads. Tell the person rather than trying to send another way"));
    }
    auto files = AttachmentsOf(ctx, room.Files.get(), r->FileIDs, call.WorkspaceID, call.UserID);
    if (!files) return Refused(AttachmentFailure(files.error()));
    r->Mail.Attachments = std::move(*files);
    // Measured with the attachments already in the draft, as their sizes count. A message that
    // does not fit is refused here, before a person is asked to approve it.
    auto fits = Fits(ctx, Sending{.Reach = room.Reach, .Clock = room.Clock}, c, r->Mail);
    if (!fits) return Refused(Failure(c, fits.error()));
    return tool::Validation{.OK = true, .NeedsApproval = true};
  };
}

// Unlike the check and the handler, a failure here is returned as an error and not as a tool
// result. Actions other than send get an empty card.
tool::CardListener CardsOf(Mailroom room, Config c) {
  return [room = std::move(room), c = std::move(c)](const base::Context& ctx,
                                                    const tool::Call& call) -> Result<tool::Card> {
    auto r = Parse(call.Args);
    if (!r) return Fail(r.error());
    if (r->Action != "send") return tool::Card{};
    auto files = AttachmentsOf(ctx, room.Files.get(), r->FileIDs, call.WorkspaceID, call.UserID);
    if (!files) return Fail(files.error());
    r->Mail.Attachments = std::move(*files);
    return tool::Card{.Title = SendTitle(*r),
                      .Description = SendPrompt(c, *r),
                      .Preview = tool::Preview{.Kind = "email", .Data = PreviewOf(c, *r)}};
  };
}

}  // namespace kuv::tools::email
