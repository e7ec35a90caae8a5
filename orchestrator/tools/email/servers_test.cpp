// The e-mail tool against real servers on loopback: dovecot for reading,
// smtp-server for sending (each message parsed back with mailparser).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "servers.h"
#include "tool/tool.h"
#include "tools/email/template.h"

namespace kuv::tools::email {
namespace {

using base::Json;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The one account these tests share. The server signs in kUser, while kAddress is what the mailbox
// sends as, and the tests check each separately: the envelope sender must be kAddress and the SMTP
// sign-in must be kUser.
constexpr const char* kUser = "ada";
constexpr const char* kPassword = "open sesame";
constexpr const char* kAddress = "ada@example.test";

// The static makes this a single clock for the whole run, fixed at 09:00 on 3 May 2024. The
// templates and the size test both take their time from here, so a message measured in a test
// carries the same date as the one the tool writes.
base::FakeClock& Clock() {
  static base::FakeClock clock(std::chrono::sys_days(std::chrono::year(2024) / 5 / 3) + std::chrono::hours(9));
  return clock;
}

// Builds one raw message. The Message-ID comes from a hash of the subject, so two messages with
// the same subject share an ID. The subject goes in as given, so non-ASCII text must already be an
// encoded word. Anything in extra must be whole header lines ending in CRLF, or the MIME-Version
// line would run into it.
std::string Message(const std::string& subject, const std::string& body, const std::string& extra = "") {
  return "From: Bob Sender <bob@example.test>\r\nTo: Ada <ada@example.test>\r\nSubject: " + subject +
         "\r\nDate: Fri, 03 May 2024 09:15:00 +0200\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>{}(subject)) + "@example.test>\r\n" + extra +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Every host dialled goes to loopback: the test's servers stand in for all.
struct Dials {
  // Counted before the connection is tried, so a refused attempt counts too. That lets the tests
  // take a count of 0 as proof that nothing was dialled.
  std::atomic<int> count{0};
  std::map<int, int> ports;  // the port asked for -> the server's port
  // The returned function keeps a pointer to this object and reads ports at each dial. The Dials
  // must therefore outlive every template holding the dialer, and ports may be filled in after the
  // dialer is made.
  mail::Dialer Dialer() {
    return [this](const base::Context&, std::string_view, int port) -> base::Result<int> {
      ++count;
      // A port with no entry is dialled as it is. Settings that name the real test port need no
      // mapping, while the preset ports, such as 993, are sent to the port the test server listens
      // on.
      int to = ports.count(port) ? ports.at(port) : port;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(to));
      // On failure the descriptor is closed here, as the caller gets only an error. On success the
      // open descriptor passes to the caller.
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return base::Fail("connection refused");
      }
      return fd;
    };
  }
};

// Keeps upload contents as files in one folder and their name, type and size in a map. The
// workspace and user given to Find are ignored, so any caller sees every upload.
class Files final : public Uploads {
 public:
  explicit Files(std::string dir) : dir_(std::move(dir)) {}
  // The id doubles as the file name, so it must be valid as one. Putting the same id again
  // replaces both content and entry, which the size test relies on. The temporary stream is closed
  // at the end of its statement, so the bytes are written out before anyone can look the entry up.
  // Open stays empty here and is filled in by Find.
  void Put(const std::string& id, const std::string& name, const std::string& type, const std::string& bytes) {
    std::ofstream(dir_ + "/" + id, std::ios::binary) << bytes;
    kept_[id] = Upload{.Name = name, .MediaType = type, .Size = static_cast<int64_t>(bytes.size())};
  }
  base::Result<Upload> Find(const base::Context&, int64_t, int64_t, std::string_view id) const override {
    auto it = kept_.find(std::string(id));
    if (it == kept_.end()) return base::Fail(ErrNoSuchUpload);
    Upload u = it->second;
    std::string path = dir_ + "/" + std::string(id);
    // The path is captured by value, so the function works after Find has returned. Each call
    // opens a new descriptor that starts at the first byte, as Upload::Open promises. A message
    // can thus be written once to be measured and again to be sent.
    u.Open = [path]() -> base::Result<filestore::File> {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::Fail("gone");
      return filestore::File(fd, path);
    };
    return u;
  }

 private:
  std::string dir_;
  std::map<std::string, Upload> kept_;
};

// A grant whose answers are fixed beforehand. Token keeps giving the first token even after a
// renewal, so each new call starts with the refused token again and needs its own renewal.
class TestGrant final : public tool::Grant {
 public:
  TestGrant(std::string first, std::string renewed) : first_(std::move(first)), renewed_(std::move(renewed)) {}
  base::Result<std::string> Token(const base::Context&) override { return first_; }
  // Records which token was reported as refused, so a test can check that the tool names the one
  // it tried and not another.
  base::Result<std::string> Renew(const base::Context&, std::string_view refused) override {
    ++renewals;
    refused_.emplace_back(refused);
    return renewed_;
  }
  int renewals = 0;
  std::vector<std::string> refused_;

 private:
  std::string first_, renewed_;
};

class Servers : public ::testing::Test {
 protected:
  // Runs once for Servers and once for Granted, which inherits it, so each suite gets its own
  // dovecot. When something the servers need is absent, the reason is kept in skip_ and dovecot_
  // stays null.
  static void SetUpTestSuite() {
    if (std::string why = mailfixture::Missing(); !why.empty()) {
      skip_ = why;
      return;
    }
    dovecot_ = new mailfixture::Dovecot({{kUser, kPassword}}, {{"good-token", kUser}, {"gmail-token", kAddress}});
  }
  // Deleting a null pointer does nothing, so this also holds for a skipped suite. The reset keeps
  // the next suite from seeing a dangling pointer.
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) {
      // Under CI an absent server is a failure, so these tests cannot drop out unnoticed.
      // Elsewhere it only skips them. Both macros return from SetUp before dovecot_, which is null
      // in this case, is used.
      if (std::getenv("CI") != nullptr) FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
    // A fatal failure in SetUp keeps googletest from running the test body, so no test talks to a
    // server that did not come up.
    ASSERT_TRUE(dovecot_->Up()) << dovecot_->Error();
    // A new folder and an empty upload store for each test, so upload ids may be reused between
    // tests.
    files_dir_ = std::make_unique<mailfixture::Folder>("kuv-uploads.");
    files_ = std::make_shared<Files>(files_dir_->Dir);
  }

  // A file that cannot be opened reads as an empty string, without an error.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The other mail server's settings. The servers' authority travels in
  // them, as a person would paste it: the template trusts nothing but the
  // system's store, which knows nothing of it.
  Json Settings(int smtp_port, const std::string& smtp_security = "tls", const std::string& imap_security = "tls",
                const std::string& ca = "") {
    // The incoming port follows imap_security, because dovecot listens on separate ports for TLS
    // and for STARTTLS. An empty ca means the CA that signed the test servers' certificates; tests
    // pass another one to provoke distrust. Tests that open no outgoing connection pass 1 as the
    // SMTP port.
    return Json{{"driver", "imap"},
                {"ca_cert", Read(ca.empty() ? dovecot_->Certs().CA : ca)},
                {"address", kAddress},
                {"username", kUser},
                {"password", kPassword},
                {"imap",
                 {{"host", "127.0.0.1"},
                  {"port", imap_security == "tls" ? dovecot_->IMAPSPort() : dovecot_->IMAPPort()},
                  {"security", imap_security}}},
                {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", smtp_security}}}};
  }

  // The system's roots, or (for the hosted services, whose settings carry
  // no authority) the servers' own from a file.
  EmailTemplate Template(const std::string& ca = "") {
    return EmailTemplate(ca.empty() ? mail::SystemRoots() : mail::RootsFromFile(ca), dials_.Dialer(), Clock(), files_);
  }

  tool::Call CallOf(const Json& args) {
    return tool::Call{.WorkspaceID = 7, .UserID = 3, .Name = "email_box", .Args = args.dump()};
  }

  // The handler's result for these arguments.
  tool::Result Run(const EmailTemplate& t, const Json& settings, const Json& args) {
    // A refusal by the tool comes back as a Result with Err set, so callers can check it. An error
    // from Bind or from the handler itself fails the test. EXPECT is used because ASSERT cannot
    // return from a function that gives a value, and an empty Result stands in when there is none.
    auto h = t.Bind(settings.dump(), "email_box");
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    if (!h) return {};
    auto r = (*h)(base::Context::Background(), CallOf(args));
    EXPECT_TRUE(r.has_value());
    return r ? *r : tool::Result{};
  }

  static Json Content(const tool::Result& r) { return Json::parse(r.Content); }

  // Starts an SMTP server with dovecot's certificates, so the single ca_cert in the settings
  // covers both sides. Without users in the options it knows the shared account. The server
  // belongs to the caller's variable and must stay in scope until the test has read Received.
  mailfixture::SMTP Smtp(mailfixture::SMTPOptions o = {}) {
    if (o.Users.empty()) o.Users = {{kUser, kPassword}};
    mailfixture::SMTP s(dovecot_->Certs(), o);
    EXPECT_TRUE(s.Up());
    return s;
  }

  // An empty string means the servers can be used; anything else is the reason they cannot.
  // Static, because SetUpTestSuite runs without a test object.
  static inline std::string skip_;
  static inline mailfixture::Dovecot* dovecot_ = nullptr;
  Dials dials_;
  std::unique_ptr<mailfixture::Folder> files_dir_;
  std::shared_ptr<Files> files_;
};

// Each test that fills a mailbox uses a user of its own folder.
TEST_F(Servers, FoldersCarryTheirRolesAndLeaveOutWhatCannotBeSelected) {
  // Delivering to Projects.2024 creates the child folder but no Projects of its own. The parent is
  // then only a step in the hierarchy that cannot be selected, and it must not be listed.
  dovecot_->Deliver(kUser, "Projects.2024", {.Raw = Message("plan", "the plan")});
  auto r = Run(Template(), Settings(1), {{"action", "folders"}});
  ASSERT_FALSE(r.Failed()) << r.Content;
  std::map<std::string, std::string> roles;
  Json answer = Content(r);
  // A folder without a role has no role key, and the default turns that into an empty string.
  for (const auto& f : answer["folders"]) roles[f["name"]] = f.value("role", "");
  // The lookup uses count because operator[] would insert the name it was asked for.
  EXPECT_EQ(roles.count("Projects"), 0u) << r.Content;
  EXPECT_EQ(roles.count("Projects/2024"), 1u) << r.Content;
  EXPECT_EQ(roles["Sent"], "sent");
  EXPECT_EQ(roles["Trash"], "trash");
  EXPECT_EQ(roles["Archive"], "archive");
  EXPECT_EQ(roles["Junk"], "junk") << "marked \\Flagged then \\Junk, the one written last decides";
  EXPECT_EQ(roles["INBOX"], "");
}

TEST_F(Servers, SearchPagesBackAndSaysHowToGoOn) {
  // These 24 notes and the encoded one below make 25 matches, five more than the 20 listed at a
  // time. All carry the same Date header, so "newest first" can only come from the order of
  // arrival.
  for (int i = 1; i <= 24; ++i) {
    dovecot_->Deliver(kUser, "Paging", {.Raw = Message(fmt::format("note {}", i), "body " + std::to_string(i))});
  }
  dovecot_->Deliver(kUser, "Paging",
                    {.Raw = Message("=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Viele Grüße aus Köln")});
  auto t = Template();
  auto s = Settings(1);

  auto first = Content(Run(t, s, {{"action", "search"}, {"folder", "Paging"}}));
  EXPECT_EQ(first["matched"], 25);
  ASSERT_EQ(first["messages"].size(), 20u);
  EXPECT_EQ(first["older"], 5);
  EXPECT_EQ(first["messages"][0]["subject"], "Grüße aus Köln") << "newest first, encoded words decoded";
  EXPECT_EQ(first["messages"][0]["date"], "2024-05-03T09:15:00+02:00");
  EXPECT_EQ(first["messages"][0]["from"], "Bob Sender <bob@example.test>");
  EXPECT_EQ(first["messages"][0]["unread"], true);
  // The last of the 20 is the oldest listed so far. Its uid is the cursor for the next page.
  uint32_t oldest = first["messages"][19]["uid"];
  EXPECT_THAT(first["next"].get<std::string>(),
              HasSubstr(fmt::format("These are 20 of the 25 matches in Paging, newest first, and 5 older ones are "
                                    "not listed. To list the next ones, search again with the same filters and "
                                    "older_than {}. To read one, use read with its uid and folder \"Paging\".",
                                    oldest)));

  // older_than excludes the uid it names, so this page holds the remaining 25 - 20 = 5 with no
  // overlap. The cursor does not narrow the total, which is still given as 25.
  auto last = Content(Run(t, s, {{"action", "search"}, {"folder", "Paging"}, {"older_than", oldest}}));
  ASSERT_EQ(last["messages"].size(), 5u);
  EXPECT_EQ(last["older"], 0);
  EXPECT_THAT(last["next"].get<std::string>(),
              HasSubstr("These are the last 5 of the 25 matches in Paging, the oldest of them."));
  uint32_t lowest = last["messages"][4]["uid"];

  // Going past the end gives an empty array and a plain statement that the list is finished, so
  // the agent does not go on paging.
  auto none = Content(Run(t, s, {{"action", "search"}, {"folder", "Paging"}, {"older_than", lowest}}));
  EXPECT_EQ(none["messages"], Json::array());
  EXPECT_EQ(none["next"],
            fmt::format("No match is older than uid {}: the 25 matches in Paging have all been listed.", lowest));

  // The word holds a non-ASCII letter, so this also checks that search text reaches the server in
  // an encoding it can match.
  auto word = Content(Run(t, s, {{"action", "search"}, {"folder", "Paging"}, {"text", "Köln"}}));
  EXPECT_EQ(word["matched"], 1) << word.dump();
  EXPECT_EQ(word["next"],
            "These are all 1 matches in Paging, newest first. To read one, use read with its uid and "
            "folder \"Paging\".");

  // Message writes Bob as the sender, so nothing matches carol. The hint must repeat the filters
  // used, so that the agent can see which to loosen.
  auto missed = Content(Run(t, s, {{"action", "search"}, {"folder", "Paging"}, {"from", "carol"}, {"unread", true}}));
  EXPECT_EQ(missed["matched"], 0);
  EXPECT_THAT(missed["next"].get<std::string>(),
              HasSubstr("No message in Paging matches from \"carol\", unread. from, to and subject look for"));

  // The folder is empty and a cursor is given too. The answer about the empty folder wins over the
  // one about no older match.
  auto empty = Content(Run(t, s, {{"action", "search"}, {"folder", "Drafts"}, {"older_than", 3}}));
  EXPECT_EQ(empty["next"], "Drafts holds no messages. List the folders with action folders and search one of those.");
}

TEST_F(Servers, ReadingMarksNothingReadAndReadsHTMLAsText) {
  // Tests two decodings in a row: quoted-printable gives single Latin-1 bytes, which must then
  // become UTF-8. The title and the link target must not turn up in the text.
  std::string html =
      "From: bob@example.test\r\nTo: ada@example.test\r\nSubject: styled\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<html><head><title>T</title></head><body><p>Gr=FC=DFe</p><p>from <a href=3D\"https://x.test/\">here</a>"
      "</p></body></html>\r\n";
  dovecot_->Deliver(kUser, "Reading", {.Raw = html});
  // 25,000 characters are more than the 20,000 that a read gives back, so this one tests the cut
  // of the text.
  dovecot_->Deliver(kUser, "Reading", {.Raw = Message("long", std::string(25000, 'x'))});
  // The 11 MiB attachment runs past the 10 MiB at which the tool stops reading a message. The text
  // before it must survive, while after.txt lies wholly beyond the cut and cannot be listed.
  std::string huge =
      "From: bob@example.test\r\nSubject: huge\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
      "the start\r\n--B\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=big.bin\r\n\r\n" +
      std::string(size_t{11} * 1024 * 1024, 'b') +
      "\r\n--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=after.txt\r\n"
      "\r\nlost\r\n--B--\r\n";
  dovecot_->Deliver(kUser, "Reading", {.Raw = huge});
  auto t = Template();
  auto s = Settings(1);
  auto listed = Content(Run(t, s, {{"action", "search"}, {"folder", "Reading"}}));
  ASSERT_EQ(listed["messages"].size(), 3u);
  // Newest first reverses the order of delivery: index 0 is the huge message, 1 the long one and 2
  // the HTML one. A message without attachments has no such key at all, rather than a false one.
  EXPECT_EQ(listed["messages"][0]["attachments"], true);
  EXPECT_FALSE(listed["messages"][1].contains("attachments"));
  uint32_t huge_uid = listed["messages"][0]["uid"];
  uint32_t long_uid = listed["messages"][1]["uid"];
  uint32_t html_uid = listed["messages"][2]["uid"];

  auto window = Content(Run(t, s, {{"action", "read"}, {"folder", "Reading"}, {"uid", huge_uid}}));
  EXPECT_EQ(window["text"], "the start");
  EXPECT_EQ(window["truncated"], true) << "the message was cut at 10 MiB";
  ASSERT_EQ(window["attachments"].size(), 1u) << window["attachments"].dump();
  EXPECT_EQ(window["attachments"][0]["name"], "big.bin");

  auto read = Content(Run(t, s, {{"action", "read"}, {"folder", "Reading"}, {"uid", html_uid}}));
  EXPECT_EQ(read["text"], "Grüße\n\nfrom here") << "no link targets when reading";
  EXPECT_EQ(read["subject"], "styled");
  EXPECT_EQ(read["from"], "<bob@example.test>");

  auto cut = Content(Run(t, s, {{"action", "read"}, {"folder", "Reading"}, {"uid", long_uid}}));
  EXPECT_EQ(cut["text"].get<std::string>().size(), 20000u);
  EXPECT_EQ(cut["truncated"], true);

  // Asks the server's own store first, so the check does not rest on the tool's word. The search
  // after it then confirms that the tool sees all three as unread.
  EXPECT_FALSE(dovecot_->AnySeen(kUser, "Reading"));
  auto again = Content(Run(t, s, {{"action", "search"}, {"folder", "Reading"}, {"unread", true}}));
  EXPECT_EQ(again["matched"], 3) << "all still unread";

  // A uid that is not in the folder counts as a bad argument the agent can correct, unlike a
  // folder that cannot be opened, which is kFailed.
  auto missing = Run(t, s, {{"action", "read"}, {"folder", "Reading"}, {"uid", 999}});
  EXPECT_EQ(missing.Err, tool::kBadArguments);
  EXPECT_EQ(Content(missing)["error"], "there is no such message in that folder; search the folder again for its uid");
}

TEST_F(Servers, NamesAndWordsFromTheAgentStaySingleArguments) {
  dovecot_->Deliver(kUser, "Guarded", {.Raw = Message("kept", "kept")});
  // Puts something in Sent so that the folder exists on disk. Otherwise its deletion could not
  // show up in the comparison at the end.
  dovecot_->Deliver(kUser, "Sent", {.Raw = Message("gone out", "gone out")});
  auto before = dovecot_->MaildirFolders(kUser);
  ASSERT_THAT(before, ::testing::Contains("Sent"));
  auto t = Template();
  auto s = Settings(1);
  // Without escaping, the quote after INBOX would end the folder name and the rest would be read
  // as more of the command. The whole string must reach the server as one name, which then fails
  // to open.
  auto sneaky = Run(t, s, {{"action", "search"}, {"folder", "INBOX\" DELETE \"Sent"}});
  EXPECT_EQ(sneaky.Err, tool::kFailed);
  EXPECT_THAT(Content(sneaky)["error"].get<std::string>(),
              HasSubstr("the folder \"INBOX\\\" DELETE \\\"Sent\" could not be opened"));
  // Sent raw, the line break would end the search and start a second, tagged command. It must
  // instead be searched for as text, which succeeds and matches nothing.
  auto lines = Run(t, s, {{"action", "search"}, {"folder", "Guarded"}, {"text", "x\r\nk9 DELETE Guarded"}});
  EXPECT_FALSE(lines.Failed()) << lines.Content;
  EXPECT_EQ(Content(lines)["matched"], 0);
  auto listed = Content(Run(t, s, {{"action", "search"}, {"folder", "Guarded"}}));
  EXPECT_EQ(listed["matched"], 1);
  EXPECT_EQ(dovecot_->MaildirFolders(kUser), before);
}

TEST_F(Servers, STARTTLSOnTheIncomingSideIsVerifiedToo) {
  auto t = Template();
  auto ok = Run(t, Settings(1, "tls", "starttls"), {{"action", "folders"}});
  EXPECT_FALSE(ok.Failed()) << ok.Content;
  // The same server, checked against a CA that did not sign its certificate. Over STARTTLS this is
  // kFailed, whereas distrust on a connection that starts with TLS is reported as kTransient.
  auto wrong_ca = Run(Template(), Settings(1, "tls", "starttls", dovecot_->Certs().OtherCA), {{"action", "folders"}});
  EXPECT_EQ(wrong_ca.Err, tool::kFailed);
  EXPECT_THAT(Content(wrong_ca)["error"].get<std::string>(),
              HasSubstr("the incoming server would not encrypt the connection"));
}

TEST_F(Servers, TheFourLayoutsArriveAsWritten) {
  auto smtp = Smtp();
  files_->Put("f1", "Bericht März.pdf", "application/pdf", std::string(3000, '\x07'));
  // The media type is left empty on purpose: the part must then go out as
  // application/octet-stream.
  files_->Put("f2", "notes", "", "plain notes");
  auto t = Template();
  auto s = Settings(smtp.Port());
  Json base{{"action", "send"}, {"to", {"Carol <carol@example.test>"}}, {"subject", "Grüße"}};
  std::string html = "<p>Hello <b>there</b>, see <a href=\"https://kuv.test/doc\">the doc</a></p>";

  Json plain = base;
  plain["body"] = "Just text\nwith two lines";
  Json alt = base;
  alt["body"] = html;
  Json mixed = base;
  mixed["body"] = "Text and a file";
  // The ids are trimmed before they are compared, so " f1 " is f1 again and three ids make two
  // attachments.
  mixed["attachments"] = {"f1", " f1 ", "f2"};
  Json both = base;
  both["body"] = html;
  both["attachments"] = {"f2"};
  // The order matters: got[0] to got[3] below are these four in the order sent.
  for (const Json& args : {plain, alt, mixed, both}) {
    auto r = Run(t, s, args);
    ASSERT_FALSE(r.Failed()) << r.Content;
  }
  auto got = smtp.Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0]["contentType"].get<std::string>(), HasSubstr("text/plain"));
  // The message gains a closing line break that the body did not have.
  EXPECT_EQ(got[0]["text"], "Just text\nwith two lines\n");
  EXPECT_EQ(got[0]["subject"], "Grüße");
  EXPECT_EQ(got[0]["envelope"]["from"], kAddress);
  EXPECT_EQ(got[0]["to"][0]["name"], "Carol");

  EXPECT_EQ(got[1]["contentType"], "multipart/alternative");
  // An HTML body is sent with a plain text version made from it. That version keeps link targets
  // in brackets, unlike the text given when reading.
  EXPECT_THAT(got[1]["text"].get<std::string>(), HasSubstr("Hello there, see the doc (https://kuv.test/doc)"));
  EXPECT_THAT(got[1]["html"].get<std::string>(), HasSubstr("<b>there</b>"));

  EXPECT_EQ(got[2]["contentType"], "multipart/mixed");
  ASSERT_EQ(got[2]["attachments"].size(), 2u) << "a file named twice goes once";
  EXPECT_EQ(got[2]["attachments"][0]["filename"], "Bericht März.pdf");
  EXPECT_EQ(got[2]["attachments"][0]["size"], 3000);
  EXPECT_EQ(got[2]["attachments"][0]["contentType"], "application/pdf");
  EXPECT_EQ(got[2]["attachments"][1]["contentType"], "application/octet-stream");
  // The local variable named base does not get in the way: a name before :: is looked up only
  // among namespaces and types.
  EXPECT_EQ(base::Base64Decode(got[2]["attachments"][1]["content"].get<std::string>()).value(), "plain notes");

  EXPECT_EQ(got[3]["contentType"], "multipart/mixed");
  EXPECT_THAT(got[3]["html"].get<std::string>(), HasSubstr("<b>there</b>"));
  EXPECT_THAT(got[3]["text"].get<std::string>(), HasSubstr("Hello there"));
  EXPECT_EQ(got[3]["attachments"].size(), 1u);
}

TEST_F(Servers, BccIsDeliveredAndInNoHeader) {
  auto smtp = Smtp();
  auto r = Run(Template(), Settings(smtp.Port()),
               {{"action", "send"},
                {"to", {"carol@example.test"}},
                {"cc", {"dan@example.test"}},
                {"bcc", {"eve@example.test"}},
                {"subject", "hi"},
                {"body", "hello"}});
  ASSERT_FALSE(r.Failed()) << r.Content;
  auto got = smtp.Received();
  ASSERT_EQ(got.size(), 1u);
  // Everyone is in the envelope, in the order to, cc, bcc. That list decides delivery, so a bcc
  // address can be left out of the headers and still be reached.
  EXPECT_EQ(got[0]["envelope"]["to"], Json({"carol@example.test", "dan@example.test", "eve@example.test"}));
  for (const auto& line : got[0]["headerLines"]) {
    EXPECT_THAT(line.get<std::string>(), ::testing::Not(HasSubstr("eve@")));
  }
  EXPECT_EQ(Content(r)["sent"], true);
  // The tool gives the ID without its angle brackets, so the first and last characters are cut
  // off: "<a@b>" has 5 characters, and substr(1, 3) leaves "a@b".
  EXPECT_EQ(Content(r)["message_id"],
            got[0]["messageId"].get<std::string>().substr(1, got[0]["messageId"].get<std::string>().size() - 2));
}

TEST_F(Servers, AReplyJoinsTheThread) {
  // References is folded over two lines, so the reply comes out right only if the header is
  // unfolded before its IDs are read.
  dovecot_->Deliver(kUser, "Threads",
                    {.Raw = "From: bob@example.test\r\nTo: ada@example.test\r\nSubject: plan\r\n"
                            "Message-ID: <c@example.test>\r\nReferences: <a@example.test>\r\n <b@example.test>\r\n"
                            "\r\nthe plan\r\n"});
  auto smtp = Smtp();
  auto t = Template();
  auto s = Settings(smtp.Port());
  auto listed = Content(Run(t, s, {{"action", "search"}, {"folder", "Threads"}}));
  uint32_t uid = listed["messages"][0]["uid"];
  auto r = Run(t, s,
               {{"action", "send"},
                {"folder", "Threads"},
                {"reply_to", uid},
                {"to", {"bob@example.test"}},
                {"subject", "Re: plan"},
                {"body", "agreed"}});
  ASSERT_FALSE(r.Failed()) << r.Content;
  // A uid is looked up in the folder named beside it. When the original is not there, the call
  // ends before anything is sent instead of going out as a message outside the thread.
  auto missing = Run(t, s,
                     {{"action", "send"},
                      {"folder", "Threads"},
                      {"reply_to", 4242},
                      {"to", {"bob@example.test"}},
                      {"subject", "Re: ?"},
                      {"body", "?"}});
  EXPECT_EQ(missing.Err, tool::kBadArguments);
  auto got = smtp.Received();
  ASSERT_EQ(got.size(), 1u) << "the reply to a missing message was not sent";
  EXPECT_EQ(got[0]["inReplyTo"], "<c@example.test>");
  // The original's own references, followed by the original's ID, which is the chain mail programs
  // use to group a thread.
  EXPECT_EQ(got[0]["references"], Json({"<a@example.test>", "<b@example.test>", "<c@example.test>"}));
  EXPECT_FALSE(dovecot_->AnySeen(kUser, "Threads"));
}

TEST_F(Servers, ARefusedRecipientStopsTheSend) {
  // The refused address stands between two good ones, so carol has already been accepted when dan
  // is refused. Even so, nobody may get the message.
  auto smtp = Smtp({.Refuse = {"dan@example.test"}});
  auto r = Run(Template(), Settings(smtp.Port()),
               {{"action", "send"},
                {"to", {"carol@example.test", "dan@example.test", "eve@example.test"}},
                {"subject", "hi"},
                {"body", "hello"}});
  EXPECT_EQ(r.Err, tool::kFailed);
  EXPECT_THAT(Content(r)["error"].get<std::string>(),
              HasSubstr("the mail server would not accept the message: dan@example.test: 550"));
  EXPECT_TRUE(smtp.Received().empty());
}

TEST_F(Servers, AMessageLargerThanTheServerTakesIsRefusedBeforeTheCard) {
  // A limit below 65,536 bytes. The tool asks for the server's limit only for messages above that
  // size, so the test message has to exceed it as well.
  auto smtp = Smtp({.Size = 50000});
  auto t = Template();
  auto s = Settings(smtp.Port());
  // A file whose message comes to about 70,000 bytes as written.
  size_t n = 51000;
  for (int i = 0; i < 4; ++i) {
    files_->Put("big", "big.bin", "application/octet-stream", std::string(n, 'z'));
    // Sender, time, subject, text and file match the call made below, so the size measured here is
    // close to the one the tool works out for itself.
    Draft d{.To = {{.Addr = "carol@example.test"}}, .Subject = "big", .Text = "see file"};
    d.Attachments.push_back(files_->Find(base::Context::Background(), 7, 3, "big").value());
    auto w = WriteMessage(kAddress, Clock().Now(), d);
    ASSERT_TRUE(w.has_value());
    // The difference is signed because the guess can be off either way. A message 400 bytes short
    // needs 400 * 3 / 4 = 300 more bytes of file. Within 100 bytes of 70,000 the size still rounds
    // to the "70 KB" expected below, so the search stops there.
    long off = 70000 - static_cast<long>(w->Bytes.size());
    if (std::abs(off) < 100) break;
    n = static_cast<size_t>(static_cast<long>(n) + off * 3 / 4);
  }
  Json args{{"action", "send"},
            {"to", {"carol@example.test"}},
            {"subject", "big"},
            {"body", "see file"},
            {"attachments", {"big"}}};
  auto check = t.Validator(s.dump());
  // The refusal comes from the validator, which runs before a person is asked. Nobody approves a
  // message that the server would then turn away.
  auto v = check(base::Context::Background(), CallOf(args));
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Result.Err, tool::kFailed);
  std::string text = Content(v.Result)["error"];
  EXPECT_THAT(text, HasSubstr("the message is too large to send: it is 70 KB as it would be sent"));
  EXPECT_THAT(text, HasSubstr("and 127.0.0.1 takes at most 50 KB. Attach fewer or smaller files"));

  auto small = t.Validator(s.dump())(base::Context::Background(),
                                     CallOf({{"action", "send"}, {"to", {"carol@example.test"}}, {"body", "hi"}}));
  EXPECT_TRUE(small.OK);
  EXPECT_TRUE(small.NeedsApproval);
}

TEST_F(Servers, SignsInWithLOGINWhereThatIsAllTheServerOffers) {
  auto smtp = Smtp({.Auth = {"LOGIN"}});
  auto r = Run(Template(), Settings(smtp.Port()),
               {{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "hello"}});
  ASSERT_FALSE(r.Failed()) << r.Content;
  ASSERT_EQ(smtp.Received().size(), 1u);
  EXPECT_EQ(smtp.Received()[0]["user"], kUser);
}

TEST_F(Servers, NoEncryptionMeansNoSend) {
  // The settings ask for STARTTLS and the server does not offer it. The tool must give up rather
  // than carry on unencrypted; the second server shows that the same settings work once the
  // upgrade is offered.
  auto plain = Smtp({.TLS = "none"});
  auto r = Run(Template(), Settings(plain.Port(), "starttls"),
               {{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "hello"}});
  EXPECT_EQ(r.Err, tool::kFailed);
  EXPECT_THAT(Content(r)["error"].get<std::string>(),
              HasSubstr("the outgoing server would not encrypt the connection"));
  EXPECT_TRUE(plain.Received().empty());

  auto upgraded = Smtp({.TLS = "starttls"});
  auto ok = Run(Template(), Settings(upgraded.Port(), "starttls"),
                {{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "hello"}});
  EXPECT_FALSE(ok.Failed()) << ok.Content;
  EXPECT_EQ(upgraded.Received().size(), 1u);
}

TEST_F(Servers, AnUntrustedCertificateIsTransient) {
  auto smtp = Smtp();
  // The wrong CA applies to both sides, but a send that is not a reply needs only the outgoing
  // one. A failed handshake counts as the server being out of reach, hence kTransient and retry.
  auto r = Run(Template(), Settings(smtp.Port(), "tls", "tls", dovecot_->Certs().OtherCA),
               {{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "hello"}});
  EXPECT_EQ(r.Err, tool::kTransient);
  EXPECT_EQ(Content(r)["retry"], true);
  EXPECT_THAT(Content(r)["error"].get<std::string>(),
              HasSubstr("the mail server could not be reached: no encrypted connection to 127.0.0.1:"));
  EXPECT_TRUE(smtp.Received().empty());
}

TEST_F(Servers, TheBodyArrivesWholeWhateverItsLinesHold) {
  auto smtp = Smtp();
  // In SMTP a line holding a single dot ends the message, so without dot-stuffing the text would
  // stop after "first". The body also mixes LF, CRLF and a lone CR: each must arrive as one line
  // break, and "..fifth" must keep both its dots.
  std::string body = "first\n.\nsecond\r\n.\r\nthird\n.\rfourth\n..fifth";
  auto r = Run(Template(), Settings(smtp.Port()),
               {{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "dots"}, {"body", body}});
  ASSERT_FALSE(r.Failed()) << r.Content;
  auto got = smtp.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "first\n.\nsecond\n.\nthird\n.\nfourth\n..fifth\n");
}

// Google Workspace: the presets' names are dialled to loopback.
class Granted : public Servers {
 protected:
  Json Google() { return Json{{"driver", "google"}, {"address", kAddress}, {"client_id", "cid"}}; }
  EmailTemplate Dialled(mailfixture::SMTP& smtp) {
    // These settings name no host or port, so the service's standard ports, 993 and 465, are
    // mapped to the test servers. This must be done before the handler dials.
    dials_.ports = {{993, dovecot_->IMAPSPort()}, {465, smtp.Port()}};
    return Template(dovecot_->Certs().CA);
  }
};

TEST_F(Granted, ARefusedTokenIsRenewedOnceAndTheCallRepeated) {
  auto smtp = Smtp({.Auth = {"XOAUTH2"}, .Tokens = {{"gmail-token", kAddress}}});
  auto t = Dialled(smtp);
  auto grant = std::make_shared<TestGrant>("stale", "gmail-token");
  // One handler serves both calls below, so the renewal count adds up over them.
  auto h = t.BindGranted(Google().dump(), "email_box", grant);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto r = (*h)(base::Context::Background(), CallOf({{"action", "folders"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Failed()) << r->Content;
  EXPECT_EQ(grant->renewals, 1);
  EXPECT_EQ(grant->refused_, std::vector<std::string>{"stale"});

  auto sent = (*h)(base::Context::Background(),
                   CallOf({{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "x"}}));
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(sent->Failed()) << sent->Content;
  // Token handed out the stale one again, so the send needed its own renewal: one for each call,
  // two in all. A single message received shows that repeating the call did not send it twice.
  EXPECT_EQ(grant->renewals, 2);
  EXPECT_EQ(smtp.Received().size(), 1u);
}

TEST_F(Granted, ASecondRefusalAsksForANewSignIn) {
  auto smtp = Smtp({.Auth = {"XOAUTH2"}, .Tokens = {{"gmail-token", kAddress}}});
  auto t = Dialled(smtp);
  for (const Json& args :
       {Json{{"action", "folders"}}, Json{{"action", "send"}, {"to", {"carol@example.test"}}, {"body", "x"}}}) {
    // A fresh grant for each action, so the count of 1 below means one renewal per call and no
    // endless retry. The two actions cover the incoming and the outgoing sign-in.
    auto grant = std::make_shared<TestGrant>("stale", "also-stale");
    auto r = t.BindGranted(Google().dump(), "email_box", grant).value()(base::Context::Background(), CallOf(args));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Err, tool::kFailed);
    EXPECT_THAT(Content(*r)["error"].get<std::string>(),
                EndsWith(". Somebody who may use this mailbox signs in again on the tool's form in the console"));
    EXPECT_EQ(grant->renewals, 1);
  }
  EXPECT_TRUE(smtp.Received().empty());
}

TEST_F(Granted, TestingAToolNobodySignedInContactsNothing) {
  auto t = Template();
  // There is no grant here, hence no token to try. The test of the settings passes without
  // dialling.
  EXPECT_TRUE(t.Test(base::Context::Background(), Google().dump()).has_value());
  EXPECT_EQ(dials_.count, 0);
}

// Without its authority in the settings the same servers are not trusted:
// the system's store was never told of it.
TEST_F(Servers, TheServersAuthorityComesOnlyFromTheSettings) {
  Json without = Settings(1);
  without.erase("ca_cert");
  auto r = Run(Template(), without, {{"action", "folders"}});
  EXPECT_EQ(r.Err, tool::kTransient) << r.Content;
  EXPECT_THAT(Content(r)["error"].get<std::string>(), HasSubstr("no encrypted connection to 127.0.0.1:"));
  // The same call with the CA put back succeeds, so its absence alone caused the failure above.
  EXPECT_FALSE(Run(Template(), Settings(1), {{"action", "folders"}}).Failed());
}

// A mailbox without an outgoing server reads, passes its test, and refuses
// a send before any card could ask a person.
TEST_F(Servers, AMailboxWithoutAnOutgoingServerOnlyReads) {
  dovecot_->Deliver(kUser, "ReadOnly", {.Raw = Message("kept", "read me")});
  Json s = Settings(1);
  s.erase("smtp");
  auto t = Template();
  auto found = Run(t, s, {{"action", "search"}, {"folder", "ReadOnly"}});
  ASSERT_FALSE(found.Failed()) << found.Content;
  EXPECT_EQ(Content(found)["matched"], 1);
  EXPECT_TRUE(t.Test(base::Context::Background(), s.dump()).has_value());
  const tool::Validation send = t.Validator(s.dump())(
      base::Context::Background(),
      CallOf({{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "hello"}}));
  EXPECT_FALSE(send.OK);
  // kBlocked and not kFailed: the settings rule out sending, so no server has been tried.
  EXPECT_EQ(send.Result.Err, tool::kBlocked);
  EXPECT_THAT(send.Result.Content, HasSubstr("this mailbox has no outgoing (SMTP) server, so it sends nothing"));
}

TEST_F(Servers, TestSignsInToBothSides) {
  auto smtp = Smtp();
  auto t = Template();
  EXPECT_TRUE(t.Test(base::Context::Background(), Settings(smtp.Port()).dump()).has_value());
  Json wrong = Settings(smtp.Port());
  // The password is wrong for both servers, yet the error names the incoming one, which shows that
  // it is tried first.
  wrong["password"] = "nope";
  auto failed = t.Test(base::Context::Background(), wrong.dump());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("incoming mail: the mail server refused the sign-in: "));
  // The "incoming mail: " prefix is wrapped around the error, and its identity must still be found
  // underneath.
  EXPECT_TRUE(base::Is(failed.error(), ErrSignInRefused));
}

TEST_F(Servers, OnlyASendWaitsForAPersonAndTheCheckAndCardReachNoServer) {
  auto t = Template();
  std::string s = Settings(1).dump();
  auto check = t.Validator(s);
  auto cards = t.Cards(s, nullptr);
  // Actions that only read are valid at once, need no approval and produce an empty card.
  for (const Json& args :
       {Json{{"action", "folders"}}, Json{{"action", "search"}}, Json{{"action", "read"}, {"uid", 4}}}) {
    auto v = check(base::Context::Background(), CallOf(args));
    EXPECT_TRUE(v.OK);
    EXPECT_FALSE(v.NeedsApproval);
    auto c = cards(base::Context::Background(), CallOf(args));
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->Title.empty());
    EXPECT_FALSE(c->Preview.has_value());
  }
  files_->Put("f1", "plan.pdf", "application/pdf", std::string(1500, 'p'));
  Json send{{"action", "send"},
            {"to", {"carol@example.test"}},
            {"cc", {"Dan <dan@example.test>", "eve@example.test"}},
            {"subject", "Plan"},
            {"body", "<p>See the <b>plan</b></p>"},
            {"attachments", {"f1"}}};
  auto v = check(base::Context::Background(), CallOf(send));
  EXPECT_TRUE(v.OK);
  EXPECT_TRUE(v.NeedsApproval);
  auto c = cards(base::Context::Background(), CallOf(send));
  ASSERT_TRUE(c.has_value());
  // One to and two cc make three recipients: the first is named and the other two are counted.
  EXPECT_EQ(c->Title, "Send an email to carol@example.test and 2 more with an attachment");
  // The file's 1,500 bytes are 1.5 KB, rounded to "2 KB". The description shows bare addresses and
  // the HTML body as text, while the preview data below keeps Dan's name and the exact size.
  EXPECT_EQ(c->Description,
            "From ada@example.test\nTo carol@example.test\nCc dan@example.test, eve@example.test\nSubject Plan\n"
            "Attached plan.pdf (2 KB)\n\nFormatted as HTML. What it says:\n\nSee the plan");
  ASSERT_TRUE(c->Preview.has_value());
  EXPECT_EQ(c->Preview->Kind, "email");
  EXPECT_EQ(c->Preview->Data["cc"], Json({"\"Dan\" <dan@example.test>", "eve@example.test"}));
  EXPECT_EQ(c->Preview->Data["attachments"][0]["size"], 1500);
  // The message is far below 65,536 bytes, so even the size check has no need to ask the server
  // for its limit.
  EXPECT_EQ(dials_.count, 0) << "a send that is declined has opened no connection";
}

}  // namespace
}  // namespace kuv::tools::email
