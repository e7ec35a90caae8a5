/*
 * Pins down the exact sentences an e-mail call is refused with, what each action reads from its
 * arguments, and what a person sees before approving a send. The first cases go through Parse from
 * dumped JSON, as a real call would, with two helpers supplying a refusal text and a valid send to
 * vary. Later ones cover size wording, the mapping of errors to result kinds, the attachment
 * lookup, and the template that describes the tool to the console. No mail server is contacted.
 * Most expectations compare whole strings, so rewording a message means changing it here too.
 */
#include "tools/email/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool/result.h"
#include "tools/email/template.h"

namespace kuv::tools::email {
namespace {

using base::Json;
using ::testing::HasSubstr;

// An accepted call gives an empty string, so a case that wrongly passes fails the comparison and
// does not stop the test.
std::string Refusal(const Json& args) {
  auto r = Parse(args.dump());
  return r ? "" : r.error().Message();
}

// A complete, valid send, so that a case fails only for the member it changes. update() replaces a
// whole member: a "to" passed in takes the place of the default recipient and does not join it.
Json Send(Json more = Json::object()) {
  Json a{{"action", "send"}, {"to", {"carol@example.test"}}, {"subject", "hi"}, {"body", "hello"}};
  a.update(more);
  return a;
}

TEST(Parse, RefusesWithOneSentence) {
  std::vector<Json> hundred;
  // Despite its name the list holds 101 addresses. With the default recipient in "to" that makes
  // the 102 in the expected sentence, which shows that the lists are counted together.
  for (int i = 0; i < 101; ++i) hundred.push_back(fmt::format("r{}@example.test", i));
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::array(), "the arguments are not valid JSON"},
      {{{"action", "read"}, {"uid", "5"}}, "the arguments are not valid JSON"},
      {{{"action", "read"}, {"uid", 5.5}}, "the arguments are not valid JSON"},
      {{{"action", "read"}, {"uid", -1}}, "the arguments are not valid JSON"},
      {{{"action", "search"}, {"limit", 2.5}}, "the arguments are not valid JSON"},
      {{{"action", "search"}, {"older_than", -3}}, "the arguments are not valid JSON"},
      {{{"action", "send"}, {"reply_to", "7"}}, "the arguments are not valid JSON"},
      {{{"folder", "INBOX"}}, "action is required: search, read, send or folders"},
      {{{"action", "Search"}}, "unknown action \"Search\": use search, read, send or folders"},
      {{{"action", "read"}}, "read needs the uid of a message, from a search of the same folder"},
      {{{"action", "search"}, {"since", "2024-13-01"}}, "since must be a date written YYYY-MM-DD"},
      {{{"action", "search"}, {"before", "2024-02-30"}}, "before must be a date written YYYY-MM-DD"},
      {{{"action", "search"}, {"limit", -1}}, "limit must be between 1 and 100"},
      {{{"action", "search"}, {"limit", 101}}, "limit must be between 1 and 100"},
      {Send({{"to", Json::array()}}), "a message needs at least one recipient in to"},
      {Send({{"to", {"", "  "}}}), "a message needs at least one recipient in to"},
      {Send({{"cc", {"a@x.test, b@x.test"}}}), "\"a@x.test, b@x.test\" in cc is not an email address"},
      {Send({{"bcc", {"nobody"}}}), "\"nobody\" in bcc is not an email address"},
      {Send({{"to", {std::string("carol@example.test\0@evil.test", 29)}}}),
       "\"carol@example.test\\x00@evil.test\" in to is not an email address"},
      {Send({{"bcc", hundred}}), "a message can go to at most 100 recipients; this one has 102"},
      {Send({{"subject", ""}, {"body", " \n "}}), "a message needs a subject or a body"},
      {Send({{"subject", "one\ntwo"}}), "the subject must be one line"},
  };
  // The dumped arguments identify the failing row, as several rows share the same sentence.
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.args), c.error) << c.args.dump();
}

TEST(Parse, ReadsWhatEachActionUses) {
  // Mixes blanks, padding and a member that search does not use (uid), to show that they are
  // trimmed, dropped or ignored and not refused.
  auto search = Parse(Json{{"action", " search "},
                           {"folder", "  "},
                           {"to", {" a@x ", "", " "}},
                           {"since", " "},
                           {"before", "2024-05-03"},
                           {"limit", 0},
                           {"older_than", 9},
                           {"uid", 4}}
                          .dump())
                    .value();
  EXPECT_EQ(search.Action, "search");
  // A folder of spaces counts as none given and falls back to the inbox.
  EXPECT_EQ(search.Folder, "INBOX");
  EXPECT_EQ(search.Search.To, std::vector<std::string>{"a@x"});
  // A blank date sets no bound, whereas a malformed one is an error in the test above.
  EXPECT_FALSE(search.Search.Since.has_value());
  // The date is the start of that day in UTC, as a point in time without a zone of its own.
  EXPECT_EQ(search.Search.Before, std::chrono::sys_days(std::chrono::year(2024) / 5 / 3));
  EXPECT_EQ(search.Search.Limit, 0);
  EXPECT_EQ(search.Search.OlderThan, 9u);
  EXPECT_TRUE(search.Search.Filtered());
  // 100 is the largest limit allowed; the table above refuses 101.
  EXPECT_EQ(Parse(Json{{"action", "search"}, {"limit", 100}}.dump()).value().Search.Limit, 100);

  std::vector<Json> hundred;
  // 99 in bcc and one in "to" make exactly 100, the most a message may have. The blank entry in
  // "to" is not counted, or this would be 101 and refused.
  for (int i = 0; i < 99; ++i) hundred.push_back(fmt::format("r{}@example.test", i));
  auto send = Parse(Send({{"to", {"Carol <carol@example.test>", ""}},
                          {"bcc", hundred},
                          {"subject", "hi\n"},
                          {"attachments", {" f1 ", "f2", "f1", ""}},
                          {"reply_to", 12}})
                        .dump())
                  .value();
  EXPECT_EQ(send.Mail.To.size(), 1u);
  EXPECT_EQ(send.Mail.To[0].Name, "Carol");
  // The trailing newline is trimmed before the subject is tested for line breaks.
  EXPECT_EQ(send.Mail.Subject, "hi");
  EXPECT_EQ(send.Mail.Text, "hello") << "a plain body as written";
  EXPECT_EQ(send.Mail.HTML, "");
  // The padded and the plain f1 count as one file, and the blank is dropped.
  EXPECT_EQ(send.FileIDs, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(send.ReplyTo, 12u);

  // An empty subject is accepted here because there is a body; only when both are blank is the
  // message refused.
  auto html = Parse(Send({{"body", "<p>Read <a href=\"https://x.test/a\">this</a></p>"}, {"subject", ""}}).dump());
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->Mail.HTML, "<p>Read <a href=\"https://x.test/a\">this</a></p>");
  // The plain reading drops the tags and keeps the link's target in brackets after its words, so a
  // person approving the text can see where it leads.
  EXPECT_EQ(html->Mail.Text, "Read this (https://x.test/a)");
}

TEST(Cards, TitlePromptAndPreview) {
  Config c{.Address = "ada@example.test"};
  auto r = Parse(Send({{"to", {"carol@example.test"}},
                       {"cc", {"\"Dan Ö\" <dan@example.test>"}},
                       {"bcc", {"eve@example.test"}},
                       {"reply_to", 4},
                       {"folder", "Work"}})
                     .dump())
               .value();
  // Three recipients over to, cc and bcc: one is named and two are counted.
  EXPECT_EQ(SendTitle(r), "Send an email to carol@example.test and 2 more");
  // Put in by hand, because Parse fills only FileIDs; the closures in calls.cpp set the
  // attachments after looking them up.
  r.Mail.Attachments = {Upload{.Name = "a.pdf", .Size = 999},
                        Upload{.Name = "b.png", .MediaType = "image/png", .Size = 1500000}};
  EXPECT_EQ(SendTitle(r), "Send an email to carol@example.test and 2 more with 2 attachments");
  // The prompt shows bare addresses, so the name given in cc is missing here and turns up in the
  // preview below. The plain body is absent too.
  EXPECT_EQ(SendPrompt(c, r),
            "From ada@example.test\nTo carol@example.test\nCc dan@example.test\nBcc eve@example.test\n"
            "In reply to message 4 in Work\nSubject hi\nAttached a.pdf (999 bytes), b.png (1.5 MB)");
  Json p = PreviewOf(c, r);
  // A name with a letter outside ASCII appears in the encoded form that mail headers use, with the
  // ASCII part left readable.
  EXPECT_EQ(p["cc"][0], "Dan =?UTF-8?b?w5Y=?= <dan@example.test>");
  EXPECT_EQ(p["in_reply_to"], "message 4 in Work");
  EXPECT_EQ(p["text"], "hello");
  // A plain body leaves the member out altogether; it is not an empty string.
  EXPECT_FALSE(p.contains("html"));
  // An upload without a media type still has the member, with an empty value.
  EXPECT_EQ(p["attachments"][0], Json({{"name", "a.pdf"}, {"type", ""}, {"size", 999}}));
}

// The unit is chosen before rounding, which is why 999999 reads "1000 KB" and not "1.0 MB".
// Kilobytes are whole numbers and megabytes carry one decimal; 1000 is the first value shown in KB
// and 1000000 the first in MB.
TEST(HumanSize, DecimalUnits) {
  std::pair<int64_t, const char*> cases[] = {{999, "999 bytes"},  {1000, "1 KB"},      {999999, "1000 KB"},
                                             {1000000, "1.0 MB"}, {1500000, "1.5 MB"}, {70000, "70 KB"},
                                             {0, "0 bytes"}};
  for (auto [n, text] : cases) EXPECT_EQ(HumanSize(n), text) << n;
}

TEST(Failure, KindsAndRemediesByVariant) {
  // Wraps the known error together with a server's reply, as a real refusal would arrive. The
  // cases using it work only if the wrapped error can still be recognised.
  auto refused = base::Errorf("{}: {}", ErrSignInRefused, base::Error("NO [AUTHENTICATIONFAILED]"));
  struct Case {
    std::string driver;
    base::Error err;
    std::string kind;
    std::string text;
  } cases[] = {
      {"imap", base::Errorf("x: {}", ErrNoSuchMessage), "bad_arguments",
       "x: there is no such message in that folder; search the folder again for its uid"},
      {"imap", base::Errorf("{}: 127.0.0.1:1: refused", mail::ErrUnreachable), "transient",
       "the mail server could not be reached: 127.0.0.1:1: refused"},
      {"gmail", refused, "failed",
       "the mail server refused the sign-in: NO [AUTHENTICATIONFAILED]. The app password on the tool needs replacing"},
      {"imap", refused, "failed",
       "the mail server refused the sign-in: NO [AUTHENTICATIONFAILED]. The password on the tool needs replacing"},
      {"icloud", refused, "failed",
       "the mail server refused the sign-in: NO [AUTHENTICATIONFAILED]. The app-specific password on the tool "
       "needs replacing"},
      {"google", refused, "failed",
       "the mail server refused the sign-in: NO [AUTHENTICATIONFAILED]. Somebody who may use this mailbox signs in "
       "again on the tool's form in the console"},
      {"microsoft365", refused, "failed",
       "the mail server refused the sign-in: NO [AUTHENTICATIONFAILED]. For Microsoft 365 the mailbox needs IMAP "
       "switched on (security defaults switch it off) and SMTP AUTH switched on to send, and the person must sign in "
       "again on the tool's form if their sign-in was revoked"},
      {"imap", base::Error("the search failed: BAD"), "failed", "the search failed: BAD"},
  };
  for (const auto& c : cases) {
    // value() is right even though these are failures: Failure returns a tool result that
    // describes the error, not an error of its own.
    auto r = Failure(Config{.Driver = c.driver}, c.err).value();
    EXPECT_EQ(r.Err, c.kind) << c.text;
    EXPECT_EQ(Json::parse(r.Content)["error"], c.text);
    // Only a transient failure carries "retry" in its content, which tells the agent that the same
    // call may work later.
    EXPECT_EQ(Json::parse(r.Content).contains("retry"), c.kind == "transient");
  }
  // What may not be attached is the caller's mistake, while a file that cannot be read is a
  // failure. The kinds differ, so the agent knows whether changing its arguments can help.
  EXPECT_EQ(AttachmentFailure(base::Errorf("{}: no", ErrCannotAttach)).value().Err, "bad_arguments");
  EXPECT_EQ(AttachmentFailure(ErrNoUploads).value().Err, "bad_arguments");
  EXPECT_EQ(AttachmentFailure(base::Error("the file \"x\" could not be read: disk")).value().Err, "failed");
}

TEST(Attachments, OnlyAPersonsUploads) {
  // With no uploads at hand, asking for a file is an error, but the next case shows that asking
  // for none succeeds, even without a person. Calls without attachments therefore need no uploads
  // at all.
  auto none = AttachmentsOf(base::Context::Background(), nullptr, {"f1"}, 1, 2);
  EXPECT_TRUE(base::Is(none.error(), ErrNoUploads));
  EXPECT_TRUE(AttachmentsOf(base::Context::Background(), nullptr, {}, 1, 0).value().empty());
  auto uploads = UploadsBy(
      [](const base::Context&, int64_t, int64_t, std::string_view id) -> base::Result<Upload> {
        static const base::Error missing("missing here"), gone("gone here");
        if (id == "gone") return base::Fail(base::Errorf("look: {}", gone));
        if (id != "ok") return base::Fail(missing);
        return Upload{.Name = "ok.txt", .Size = 2};
      },
      base::Error("never"), base::Error("never"));
  // The last argument is the person, and 0 means there is none. The id "ok" exists, so the refusal
  // can only come from the missing person.
  auto anyone = AttachmentsOf(base::Context::Background(), uploads.get(), {"ok"}, 1, 0);
  EXPECT_TRUE(base::Is(anyone.error(), ErrNoUploads)) << "a call without a person attaches nothing";
  auto ok = AttachmentsOf(base::Context::Background(), uploads.get(), {"ok"}, 1, 2);
  EXPECT_EQ(ok.value()[0].Name, "ok.txt");
}

// Walks through the template in the order a console would use it: kinds of mailbox, form fields,
// building the tool, then signing in. `in` is changed step by step, so the later builds depend on
// the edits before them.
TEST(Template, DeclaresItselfToTheConsole) {
  EmailTemplate t(mail::SystemRoots(), nullptr, base::SystemClock(), nullptr);
  std::vector<std::string> keys;
  for (const auto& v : t.Variants()) keys.push_back(v.Key);
  // The order is compared as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"gmail", "google", "microsoft365", "icloud", "imap"}));
  EXPECT_EQ(t.Params().size(), 17u);
  auto imap = t.Fields("imap").value();
  ASSERT_EQ(imap.size(), 2u);
  // Defaults are reached by position, second group and then field, so inserting or moving a field
  // of the form breaks these lines.
  EXPECT_EQ(imap[1].Fields[1].Default, "993");
  EXPECT_EQ(imap[1].Fields[4].Default, "465");
  EXPECT_EQ(imap[1].Fields[2].Default, "tls");
  EXPECT_EQ(t.Fields("exchange").error().Message(), "unknown kind of mailbox \"exchange\"");
  // An unknown kind gives an empty string here, where Fields above returns an error.
  EXPECT_EQ(t.Connects(R"({"driver":"exchange"})"), "");
  EXPECT_EQ(t.Connects(R"({"driver":"icloud"})"), "iCloud Mail");
  EXPECT_EQ(t.SecretPaths("gmail"), (std::vector<std::string>{"password", "client_secret"}));
  // Only this kind, whose server the person enters, adds the certificate to the secret paths;
  // gmail lacks it.
  EXPECT_EQ(t.SecretPaths("imap"), (std::vector<std::string>{"password", "client_secret", "ca_cert"}));

  tool::Input in{.Alias = "  Support_Box ",
                 .Variant = "gmail",
                 .Settings = Json{{"address", "help@gmail.com"}, {"password", "abcd"}}};
  auto built = t.Build(in).value();
  // The alias is trimmed, put into lower case and prefixed: "  Support_Box " becomes
  // email_support_box.
  EXPECT_EQ(built.Schema.Name, "email_support_box");
  EXPECT_EQ(built.Schema.FriendlyName, "Email help@gmail.com");
  EXPECT_EQ(built.Schema.Risk, "external_communication");
  EXPECT_FALSE(built.Schema.RequiresApproval) << "approval is asked per call";
  EXPECT_EQ(built.Guide, t.DefaultGuide());
  // A space, a leading digit and a length of 50 are each refused.
  for (const std::string& alias : std::vector<std::string>{"has space", "1box", std::string(50, 'a')}) {
    in.Alias = alias;
    EXPECT_FALSE(t.Build(in).has_value()) << alias;
  }
  // The longest alias allowed. With the six characters of the prefix the tool's name is 55 long.
  in.Alias = std::string(49, 'a');
  EXPECT_TRUE(t.Build(in).has_value());
  in.Settings.erase("password");
  // The password is named in the words of the variant, which is still gmail at this point.
  EXPECT_EQ(t.Build(in).error().Message(), "the app password is required");
  in.Variant = "google";
  in.Settings = Json{{"address", "help@corp.test"}, {"client_id", "cid"}};
  EXPECT_TRUE(t.Build(in).has_value()) << "a sign-in mailbox needs no password";

  std::string google = R"({"driver":"google","address":"help@corp.test","client_id":"cid","client_secret":"s"})";
  EXPECT_TRUE(t.Connectable(google));
  // Settings alone are not enough to bind a mailbox that signs in through a provider, although
  // Connectable accepts the same text.
  EXPECT_THAT(t.Bind(google, "email_x").error().Message(), HasSubstr("signs in with Google"));
  auto signin = t.SignIn(google).value();
  EXPECT_TRUE(signin.SecretInBody);
  // The address goes along as a hint, so the sign-in page can offer the right account. Offline
  // access is what makes Google issue a refresh token, without which the sign-in could not be
  // renewed.
  EXPECT_EQ(signin.AuthorizeParams.at("login_hint"), "help@corp.test");
  EXPECT_EQ(signin.AuthorizeParams.at("access_type"), "offline");
  auto ms =
      t.SignIn(R"({"driver":"microsoft365","address":"a@corp.test","client_id":"c","tenant":"corp.test"})").value();
  // The tenant from the settings becomes a part of the path.
  EXPECT_EQ(ms.TokenURL, "https://login.microsoftonline.com/corp.test/oauth2/v2.0/token");
  EXPECT_THAT(ms.Scope, HasSubstr("/IMAP.AccessAsUser.All "));
  // For Microsoft the refresh token is asked for through this scope and not through a parameter as
  // with Google.
  EXPECT_THAT(ms.Scope, ::testing::EndsWith(" offline_access"));
  EXPECT_EQ(t.SignIn(R"({"driver":"gmail","address":"a@gmail.com"})").error().Message(),
            "this mailbox signs in with a password");
  // Settings that are not valid JSON give no validator and an empty documentation; neither call
  // throws.
  EXPECT_EQ(t.Validator("{"), nullptr);
  EXPECT_EQ(t.Documentation("{").Topics.size(), 0u);
  EXPECT_EQ(t.Documentation(google).Topics.size(), 5u);
}

}  // namespace
}  // namespace kuv::tools::email
