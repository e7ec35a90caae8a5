/*
 * Reads a mailbox over one IMAP connection and shapes what it finds into structs and JSON. Open
 * connects, encrypts and signs in, then hands the ready client to a Mailbox. Search and FetchRaw
 * each open their folder before any UID command, because a UID has meaning only inside the open
 * folder. Read and OriginalOf both build on FetchRaw, and ParseMessage works on bytes alone,
 * without a connection. Search ends by asking NextStep for a sentence that tells the caller how to
 * page on, loosen the filters or read a result.
 */
#include "tools/email/mailbox.h"

#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "mail/html.h"
#include "mail/mime.h"

namespace kuv::tools::email {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;
using mail::imap::Value;

const base::Error ErrSignInRefused = base::Error::Sentinel("the mail server refused the sign-in");
const base::Error ErrNoSuchMessage = base::Error::Sentinel("there is no such message in that folder");

namespace {

constexpr int kDefaultPage = 20;
constexpr int kLargestPage = 100;
// Counted in runes, not bytes; ParseMessage cuts the text there.
constexpr size_t kTextLimit = 20000;
constexpr size_t kWindowBytes = 10485760;
// The length in this range must equal kWindowBytes: Read compares the size it got with that
// constant to tell whether the message was cut, so changing only one of them makes Truncated
// wrong.
constexpr std::string_view kBodyWindow = "BODY.PEEK[]<0.10485760>";

// The match is exact, case included. An attribute outside the table gives an empty string, which
// Folders takes as "no role here".
std::string Role(std::string_view attribute) {
  static const std::pair<std::string_view, std::string_view> kRoles[] = {
      {"\\All", "all mail"}, {"\\Archive", "archive"}, {"\\Drafts", "drafts"}, {"\\Flagged", "flagged"},
      {"\\Junk", "junk"},    {"\\Sent", "sent"},       {"\\Trash", "trash"}};
  for (const auto& [a, r] : kRoles) {
    if (a == attribute) return std::string(r);
  }
  return "";
}

// Gives the date form IMAP SEARCH expects, such as 5-Mar-2024. The month comes from a fixed
// English table, so the process locale cannot change it, and the day is the UTC one.
std::string Day(base::Time t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}-{}-{}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// Uses UTC like Day, so the date in a hint is the date that was searched; tm_mon counts from 0,
// hence the + 1.
std::string ISODay(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Addresses(const std::vector<mail::imap::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    // An address needs both halves; with either one empty it is left blank instead of showing a
    // lone "@".
    std::string addr = !a.Mailbox.empty() && !a.Host.empty() ? fmt::format("{}@{}", a.Mailbox, a.Host) : "";
    std::string name = a.Name.empty() ? "" : mail::mime::DecodePhrase(a.Name);
    if (!out.empty()) out += ", ";
    out += name.empty() ? addr : fmt::format("{} <{}>", name, addr);
  }
  return out;
}

// IMAP treats the name INBOX without regard to case, unlike other folder names.
bool IsInbox(std::string_view folder) { return base::EqualFoldAscii(folder, "INBOX"); }

// Lists the filters in the order Search turns them into criteria. A new filter has to be added
// here, in Query::Filtered and in Search, or the hints will not match what was searched.
std::string Described(const Query& q) {
  std::vector<std::string> items;
  if (!q.From.empty()) items.push_back("from " + base::Quote(q.From));
  for (const auto& t : q.To) items.push_back("to " + base::Quote(t));
  if (!q.Subject.empty()) items.push_back("subject " + base::Quote(q.Subject));
  if (!q.Text.empty()) items.push_back("text " + base::Quote(q.Text));
  if (q.Since) items.push_back("since " + ISODay(*q.Since));
  if (q.Before) items.push_back("before " + ISODay(*q.Before));
  if (q.Unread) items.push_back("unread");
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

}  // namespace

// Limit and OlderThan are left out because they only page through the matches. NextStep relies on
// this to tell an empty folder from filters that matched nothing.
bool Query::Filtered() const {
  return !From.empty() || !To.empty() || !Subject.empty() || !Text.empty() || Since || Before || Unread;
}

Json ToJson(const Folder& f) {
  Json j{{"name", f.Name}};
  if (!f.Role.empty()) j["role"] = f.Role;
  return j;
}

Json ToJson(const Summary& s) {
  Json j{{"uid", s.UID}, {"date", s.Date}, {"from", s.From}};
  if (!s.To.empty()) j["to"] = s.To;
  j["subject"] = s.Subject;
  j["unread"] = s.Unread;
  if (s.Attachments) j["attachments"] = true;
  return j;
}

Json ToJson(const Found& f) {
  // Starts as an array so that a search without results still yields a list.
  Json messages = Json::array();
  for (const auto& s : f.Messages) messages.push_back(ToJson(s));
  return Json{
      {"folder", f.Folder}, {"matched", f.Matched}, {"messages", messages}, {"older", f.Older}, {"next", f.Next}};
}

Json ToJson(const Attachment& a) { return Json{{"name", a.Name}, {"type", a.Type}, {"size", a.Size}}; }

// Subject and text are written even when empty, while the other header fields, the truncated flag
// and the attachment list appear only when they have something to say.
Json ToJson(const Message& m) {
  Json j{{"uid", m.UID}, {"folder", m.Folder}};
  if (!m.Date.empty()) j["date"] = m.Date;
  if (!m.From.empty()) j["from"] = m.From;
  if (!m.To.empty()) j["to"] = m.To;
  if (!m.Cc.empty()) j["cc"] = m.Cc;
  j["subject"] = m.Subject;
  if (!m.MessageID.empty()) j["message_id"] = m.MessageID;
  j["text"] = m.Text;
  if (m.Truncated) j["truncated"] = true;
  if (!m.Attachments.empty()) {
    Json list = Json::array();
    for (const auto& a : m.Attachments) list.push_back(ToJson(a));
    j["attachments"] = list;
  }
  return j;
}

bool HasAttachment(const Value& v) {
  if (!v.IsList() || v.Items.empty()) return false;
  // In a BODYSTRUCTURE a multipart begins with its nested parts and a single part begins with its
  // type string, so the kind of the first item decides. Lists that follow the parts, such as the
  // parameters, are visited too, but they hold no list at the index checked below and so count as
  // no attachment.
  if (v.Items[0].IsList()) {
    return std::any_of(v.Items.begin(), v.Items.end(), [](const Value& p) { return p.IsList() && HasAttachment(p); });
  }
  std::string type = base::AsciiLower(v.Items[0].Str());
  std::string subtype = v.Items.size() > 1 ? base::AsciiLower(v.Items[1].Str()) : "";
  // Position of the disposition, counting from 0. A text part has a line count before the MD5,
  // which moves it to 9; an embedded message has an envelope, a body structure and a line count
  // there, which moves it to 11.
  size_t at = 8;  // after the seven basic fields and MD5
  if (type == "text") at = 9;
  if (type == "message" && subtype == "rfc822") at = 11;
  // The fields after the basic ones are optional, so a server may stop before the disposition;
  // such a part counts as not attached.
  if (v.Items.size() <= at) return false;
  const Value& d = v.Items[at];
  // The disposition is either NIL or a list that starts with its name, so "inline" and NIL both
  // give false.
  return d.IsList() && !d.Items.empty() && base::EqualFoldAscii(d.Items[0].Str(), "attachment");
}

// The order of the branches matters, as each relies on the ones before it having failed. With 45
// matches and pages of 20, the first answer reports 25 older ones, the second 5, and the third
// says it lists the last 5 of 45.
std::string NextStep(const Found& f, const Query& q) {
  std::string hint = "To read one, use read with its uid";
  if (!IsInbox(f.Folder)) hint += " and folder " + base::Quote(f.Folder);
  hint += ".";
  int64_t listed = static_cast<int64_t>(f.Messages.size());
  if (f.Matched == 0 && !q.Filtered()) {
    return f.Folder + " holds no messages. List the folders with action folders and search one of those.";
  }
  if (f.Matched > 0 && listed > 0 && f.Older == 0 && q.OlderThan == 0) {
    return fmt::format("These are all {} matches in {}, newest first. {}", f.Matched, f.Folder, hint);
  }
  // OlderThan is set here, since the branch above took the case without it: this is the final page
  // of a longer list.
  if (f.Matched > 0 && listed > 0 && f.Older == 0) {
    return fmt::format("These are the last {} of the {} matches in {}, the oldest of them. {}", listed, f.Matched,
                       f.Folder, hint);
  }
  if (f.Matched > 0 && listed > 0) {
    // Messages is sorted by falling UID, so back() holds the smallest UID listed and is the right
    // older_than for the next page. The listed > 0 test keeps back() off an empty vector.
    return fmt::format(
        "These are {} of the {} matches in {}, newest first, and {} older ones are not listed. To list the next "
        "ones, search again with the same filters and older_than {}. {} To find one message in particular, a filter "
        "(from, subject, text, since) is quicker than paging.",
        listed, f.Matched, f.Folder, f.Older, f.Messages.back().UID, hint);
  }
  // Something matched but nothing is listed, which is what paging past the oldest match leads to.
  if (f.Matched > 0) {
    return fmt::format("No match is older than uid {}: the {} matches in {} have all been listed.", q.OlderThan,
                       f.Matched, f.Folder);
  }
  return "No message in " + f.Folder + " matches " + Described(q) + ". from, to and subject look for those words in " +
         "that header, and text anywhere in the message; since and before compare the day a message arrived. " +
         "Loosen or drop a filter, or search another folder: action folders lists them, and where one is marked " +
         "all mail it holds every message, archived ones included.";
}

// Every failure after the client exists closes the connection before returning, so the caller gets
// either a signed-in Mailbox or nothing to clean up.
Result<std::unique_ptr<Mailbox>> Mailbox::Open(const base::Context& ctx, std::string_view token, const Reach& reach,
                                               const Config& c) {
  const Server& s = c.IMAP;
  // A certificate in the settings replaces the shared roots instead of adding to them.
  const mail::Roots roots = c.CACert.empty() ? reach.Roots : mail::RootsFromPEM(c.CACert);
  auto conn = mail::Connect(ctx, s.Host, s.Port, s.Mode(), roots, reach.Dial, "imap");
  if (!conn) return Fail(conn.error());
  auto client = std::make_unique<mail::imap::Client>(std::move(*conn));
  // The session starts in plain text and is upgraded before the sign-in below. If either step
  // fails the function returns, so in this mode the password or token is not sent unencrypted.
  if (s.Mode() == mail::Security::kSTARTTLS) {
    auto started = client->Start();
    if (started) {
      auto tls = roots(s.Host, "imap");
      started = tls ? client->StartTLS(*tls) : Result<void>(Fail(tls.error()));
    }
    if (!started) {
      client->Connection().Close();
      return Fail(Errorf("the incoming server would not encrypt the connection: {}", started.error()));
    }
  } else if (auto started = client->Start(); !started) {
    client->Connection().Close();
    return Fail(Errorf("{}: {}:{}: {}", mail::ErrUnreachable, s.Host, s.Port, started.error()));
  }
  auto signed_in = token.empty() ? client->Login(c.IMAPUsername(), c.Password)
                                 : client->AuthenticateXOAuth2(c.IMAPUsername(), token);
  if (!signed_in) {
    client->Connection().Close();
    // Puts the sentinel in front of the server's own words, so callers can test for a refused
    // sign-in and still show the reason.
    return Fail(Errorf("{}: {}", ErrSignInRefused, signed_in.error()));
  }
  return std::make_unique<Mailbox>(std::move(client));
}

// Mailbox declares no destructor, so a caller that is done with it calls this itself.
void Mailbox::Close() {
  if (client_) client_->Logout();
}

Result<std::vector<Folder>> Mailbox::Folders() {
  auto entries = client_->List();
  if (!entries) return Fail(Errorf("the folders could not be listed: {}", entries.error()));
  std::vector<Folder> out;
  for (const auto& e : *entries) {
    auto has = [&](std::string_view a) {
      return std::find(e.Attributes.begin(), e.Attributes.end(), a) != e.Attributes.end();
    };
    // These names are listed but cannot be opened, so offering them would only lead to a failing
    // Search.
    if (has("\\Noselect") || has("\\NonExistent")) continue;
    Folder f{.Name = e.Name};
    for (const auto& a : e.Attributes) {
      // Attributes without a role give an empty string and leave an earlier role alone; if several
      // have one, the last wins.
      if (auto r = Role(a); !r.empty()) f.Role = r;
    }
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.Name < b.Name; });
  return out;
}

Result<Found> Mailbox::Search(std::string_view folder, const Query& q) {
  if (auto ok = client_->Examine(folder); !ok) {
    return Fail(Errorf("the folder {} could not be opened: {}", base::Quote(folder), ok.error()));
  }
  using mail::imap::Atom;
  using mail::imap::Str;
  // IMAP joins search keys with AND, so each address in To narrows the result further.
  std::vector<mail::imap::Arg> criteria;
  if (!q.From.empty()) criteria.insert(criteria.end(), {Atom("FROM"), Str(q.From)});
  for (const auto& t : q.To) criteria.insert(criteria.end(), {Atom("TO"), Str(t)});
  if (!q.Subject.empty()) criteria.insert(criteria.end(), {Atom("SUBJECT"), Str(q.Subject)});
  if (!q.Text.empty()) criteria.insert(criteria.end(), {Atom("TEXT"), Str(q.Text)});
  // SINCE includes its day and BEFORE excludes it, so since 5 March and before 6 March finds what
  // arrived on the 5th.
  if (q.Since) criteria.insert(criteria.end(), {Atom("SINCE"), Atom(Day(*q.Since))});
  if (q.Before) criteria.insert(criteria.end(), {Atom("BEFORE"), Atom(Day(*q.Before))});
  if (q.Unread) criteria.push_back(Atom("UNSEEN"));
  // SEARCH needs at least one key, and ALL stands for no filter.
  if (criteria.empty()) criteria.push_back(Atom("ALL"));
  auto uids = client_->UIDSearch(criteria);
  if (!uids) return Fail(Errorf("the search failed: {}", uids.error()));
  // Counted before the cut for paging, so the total covers the pages already shown as well.
  Found found{.Folder = std::string(folder), .Matched = static_cast<int64_t>(uids->size())};
  std::vector<uint32_t> list = std::move(*uids);
  // UIDs grow as messages are added to a folder, so falling order puts the latest arrivals first.
  // The partition_point below also depends on this order.
  std::sort(list.begin(), list.end(), std::greater<>());
  if (q.OlderThan != 0) {
    // Drops the UIDs at or above OlderThan: from 90, 70, 50, 30 with OlderThan 70, the list keeps
    // 50 and 30. The bound itself goes too, as it was the last one shown.
    auto cut = std::partition_point(list.begin(), list.end(), [&](uint32_t u) { return u >= q.OlderThan; });
    list.erase(list.begin(), cut);
  }
  // A limit of 0 or less gives 20, 50 stays 50, and 250 becomes 100.
  size_t page = q.Limit < 1 ? kDefaultPage : q.Limit > kLargestPage ? kLargestPage : static_cast<size_t>(q.Limit);
  if (list.size() > page) {
    found.Older = static_cast<int64_t>(list.size() - page);
    list.resize(page);
  }
  // An empty UID set is not valid in a FETCH, so the request is skipped when nothing is left.
  if (!list.empty()) {
    std::string set;
    for (uint32_t u : list) set += (set.empty() ? "" : ",") + std::to_string(u);
    auto fetched = client_->UIDFetch(set, "(UID FLAGS ENVELOPE BODYSTRUCTURE)");
    if (!fetched) return Fail(Errorf("the messages could not be read: {}", fetched.error()));
    // A server may answer in an order other than the one asked for, and NextStep needs the
    // smallest UID last.
    std::sort(fetched->begin(), fetched->end(), [](const auto& a, const auto& b) { return a.UID > b.UID; });
    for (const auto& m : *fetched) {
      Summary s{.UID = m.UID};
      s.Unread = std::find(m.Flags.begin(), m.Flags.end(), "\\Seen") == m.Flags.end();
      s.Attachments = m.Structure && HasAttachment(*m.Structure);
      // Without an envelope the summary still appears with its UID, only with blank header fields.
      if (m.Env) {
        s.Date = mail::mime::DateRFC3339(m.Env->Date);
        s.From = Addresses(m.Env->From);
        s.To = Addresses(m.Env->To);
        s.Subject = mail::mime::DecodeText(m.Env->Subject);
      }
      found.Messages.push_back(std::move(s));
    }
  }
  // Comes last because the hint is worked out from Matched, Messages and Older.
  found.Next = NextStep(found, q);
  return found;
}

Result<std::string> Mailbox::FetchRaw(std::string_view folder, uint32_t uid) {
  if (auto ok = client_->Examine(folder); !ok) {
    return Fail(Errorf("the folder {} could not be opened: {}", base::Quote(folder), ok.error()));
  }
  auto fetched = client_->UIDFetch(std::to_string(uid), "(UID " + std::string(kBodyWindow) + ")");
  if (!fetched) return Fail(Errorf("the message could not be read: {}", fetched.error()));
  for (auto& m : *fetched) {
    // A server may send data about other messages in between, so both the UID and a body are
    // required. For an unknown UID the fetch succeeds without a matching entry, and the loop falls
    // through to ErrNoSuchMessage.
    if (m.UID == uid && m.Body) return std::move(*m.Body);
  }
  return Fail(ErrNoSuchMessage);
}

// Truncated may already be set by ParseMessage; the window check only adds to it. A message of
// exactly the window size is marked as well, since it looks the same as a cut one.
Result<Message> Mailbox::Read(std::string_view folder, uint32_t uid) {
  auto raw = FetchRaw(folder, uid);
  if (!raw) return Fail(raw.error());
  auto m = ParseMessage(*raw, folder, uid);
  // A message that fills the whole window was cut, and what lay beyond is lost.
  if (m && raw->size() >= kWindowBytes) m->Truncated = true;
  return m;
}

// Parses the header alone, since the identifiers a reply refers to are all that is wanted.
Result<Original> Mailbox::OriginalOf(std::string_view folder, uint32_t uid) {
  auto raw = FetchRaw(folder, uid);
  if (!raw) return Fail(raw.error());
  auto header = mail::mime::ReadHeader(*raw);
  if (!header) return Fail(Errorf("the message being answered could not be parsed: {}", header.error()));
  return Original{.MessageID = header->MessageID, .References = header->References};
}

// The folder and uid are only copied into the result; nothing is looked up with them.
Result<Message> ParseMessage(std::string_view raw, std::string_view folder, uint32_t uid) {
  auto read = mail::mime::Read(raw);
  if (!read) return Fail(Errorf("the message could not be parsed: {}", read.error()));
  Message m{.UID = uid, .Folder = std::string(folder)};
  m.Date = read->Date;
  m.From = read->From;
  m.To = read->To;
  m.Cc = read->Cc;
  m.Subject = read->Subject;
  m.MessageID = read->MessageID;
  m.Truncated = read->Broken;
  for (const auto& a : read->Attachments) m.Attachments.push_back({.Name = a.Name, .Type = a.Type, .Size = a.Size});
  std::string text = read->Plain;
  // HTML is the fallback: it is used only when the plain part is missing or just white space.
  if (base::TrimSpace(text).empty() && !read->HTML.empty()) text = mail::html::ReadHTML(read->HTML, false);
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of a CRLF pair and lets the LF follow on the next turn; a CR on its own is
    // kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  m.Text = std::string(base::TrimSpace(lf));
  // Runs after trimming, so surrounding white space does not use up the limit. Exactly 20000 runes
  // pass unmarked, while 20001 are cut to 20000 and marked.
  if (base::RuneCount(m.Text) > kTextLimit) {
    m.Text = std::string(base::TruncateRunes(m.Text, kTextLimit));
    m.Truncated = true;
  }
  return m;
}

}  // namespace kuv::tools::email
