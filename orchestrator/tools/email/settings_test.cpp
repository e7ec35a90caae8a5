/*
 * Checks the settings code from both ends: documents passed straight to ParseSettings and
 * ParseConfig, and forms passed through EmailTemplate::Config. The cases start from one complete
 * imap document or a small one written in place, change what matters, and compare whole error
 * sentences or the exact stored text. A reworded message or a reordered member therefore fails
 * here. No mail server is contacted.
 */
#include "tools/email/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/email/template.h"

namespace kuv::tools::email {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The valid starting point: each call builds a new document, so a test can change its copy without
// touching another test.
Json IMAP() {
  return Json{{"driver", "imap"},
              {"address", "ada@example.test"},
              {"password", "pw"},
              {"imap", {{"host", "mail.example.test"}, {"port", 993}, {"security", "tls"}}},
              {"smtp", {{"host", "mail.example.test"}, {"port", 465}, {"security", "tls"}}}};
}

// An outgoing server left empty makes a mailbox that only reads, and what
// is stored keeps no outgoing side for it.
TEST(ParseSettings, AnEmptyOutgoingServerMakesAMailboxThatOnlyReads) {
  Json blank = IMAP();
  // Spaces alone must count as no server, though the port and security beside them are still
  // filled in.
  blank["smtp"]["host"] = "  ";
  Json none = IMAP();
  none.erase("smtp");
  for (const Json& doc : {blank, none}) {
    // Both ways of leaving the server out, a blank host and no smtp member, have to end in the
    // same Config.
    auto c = ParseSettings(doc.dump());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_FALSE(c->CanSend()) << doc.dump();
    EXPECT_EQ(Json::parse(Stored(*c).value()).count("smtp"), 0u) << doc.dump();
  }
  // The counterpart: the unchanged document can send, so the result above comes from the missing
  // server.
  EXPECT_TRUE(ParseSettings(IMAP().dump()).value().CanSend());
}

// Most cases break a single member of a document that is otherwise valid, so the sentence that
// comes back belongs to that member.
TEST(ParseSettings, RefusesWithTheSentenceForTheAdministrator) {
  auto with = [](Json doc, const std::string& path, Json value) {
    // Assigning through a JSON pointer replaces a member or creates it, which is how ca_cert gets
    // into a document that has none. The document is taken by value, so the calls can be nested.
    doc[Json::json_pointer(path)] = std::move(value);
    return doc;
  };
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"{", "the settings could not be read"},
      {with(IMAP(), "/imap/port", "993").dump(), "the settings could not be read"},
      {with(IMAP(), "/address", "").dump(), "the email address is required"},
      {with(IMAP(), "/driver", "").dump(), "choose the kind of mailbox"},
      {with(IMAP(), "/driver", "exchange").dump(), "\"exchange\" is not a kind of mailbox this tool knows"},
      {with(with(IMAP(), "/imap/host", ""), "/smtp/host", "").dump(), "the incoming (IMAP) server is required"},
      {with(IMAP(), "/smtp/host", "mail.example.test:587").dump(),
       "the outgoing (SMTP) server should be a name like mail.example.com, with no address or port around it"},
      {with(IMAP(), "/imap/host", "ada@mail.example.test").dump(),
       "the incoming (IMAP) server should be a name like mail.example.com, with no address or port around it"},
      {with(IMAP(), "/imap/port", 0).dump(), "the incoming (IMAP) port is required"},
      {with(IMAP(), "/imap/port", 70000).dump(), "the incoming (IMAP) port must be between 1 and 65535"},
      {with(IMAP(), "/smtp/security", "TLS").dump(),
       "choose how the outgoing (SMTP) connection is encrypted: SSL/TLS or STARTTLS"},
      {with(IMAP(), "/ca_cert", "ssh-rsa AAAA").dump(),
       "the CA certificate holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)"},
      {with(IMAP(), "/ca_cert", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n").dump(),
       "the CA certificate could not be read: one of its certificates is damaged"},
      {Json{{"driver", "google"}, {"address", "ada@gmail.com"}, {"client_id", "x"}}.dump(),
       "a personal Gmail address signs in with an app password: choose Gmail (app password) for it"},
      {Json{{"driver", "google"}, {"address", "ada@corp.test"}}.dump(),
       "the client ID is required: it is on the OAuth client you made in Google Cloud"},
      {Json{{"driver", "microsoft365"}, {"address", "ada@corp.test"}}.dump(),
       "the application (client) ID is required: it is on the app's Overview page in Microsoft Entra"},
  };
  for (const auto& c : cases) {
    auto got = ParseSettings(c.doc);
    // Printing the document shows which row of the table failed, as the loop has one assertion for
    // all of them.
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error().Message(), c.error) << c.doc;
  }
  // Kept out of the table because just the start of the sentence is compared; the rest comes from
  // tool::CheckTenant.
  auto tenant =
      ParseSettings(Json{{"driver", "microsoft365"}, {"address", "ada@corp.test"}, {"client_id", "c"}}.dump());
  ASSERT_FALSE(tenant.has_value());
  EXPECT_THAT(tenant.error().Message(), StartsWith("the tenant is required"));
}

TEST(ParseSettings, PresetsTrimmingAndSignInNames) {
  // The username and the imap server given here are leftovers a hosted kind must discard: the
  // preset host and an empty username are expected back.
  Json gmail{{"driver", "gmail"},
             {"address", " ada@gmail.com "},
             {"password", " pw "},
             {"username", "x"},
             {"imap", {{"host", "evil.test"}, {"port", 1}, {"security", "starttls"}}}};
  auto g = ParseSettings(gmail.dump()).value();
  EXPECT_EQ(g.Address, "ada@gmail.com");
  EXPECT_EQ(g.Password, " pw ") << "never trimmed";
  EXPECT_EQ(g.IMAP.Host, "imap.gmail.com");
  EXPECT_EQ(g.SMTP.Port, 465);
  EXPECT_EQ(g.Username, "");
  // Servers and username are missing from the stored text because the presets supply them again at
  // the next read.
  EXPECT_EQ(Stored(g).value(), R"({"driver":"gmail","address":"ada@gmail.com","password":" pw "})");

  // The capitals show that the domain is matched without regard to case while SMTP still gets the
  // address as written.
  auto icloud = ParseSettings(Json{{"driver", "icloud"}, {"address", "ada@ME.com"}}.dump()).value();
  EXPECT_EQ(icloud.IMAPUsername(), "ada");
  EXPECT_EQ(icloud.SMTPUsername(), "ada@ME.com");
  EXPECT_EQ(icloud.SMTP.Security, "starttls");
  // A domain of one's own on iCloud keeps the whole address as the IMAP name.
  auto elsewhere = ParseSettings(Json{{"driver", "icloud"}, {"address", "ada@corp.test"}}.dump()).value();
  EXPECT_EQ(elsewhere.IMAPUsername(), "ada@corp.test");

  Json imap = IMAP();
  // A username is trimmed and then used for both servers; once it is erased below, the address
  // takes its place.
  imap["username"] = " key-1 ";
  imap["imap"]["host"] = "  mail.example.test ";
  auto i = ParseSettings(imap.dump()).value();
  EXPECT_EQ(i.IMAPUsername(), "key-1");
  EXPECT_EQ(i.SMTPUsername(), "key-1");
  EXPECT_EQ(i.IMAP.Host, "mail.example.test");
  imap.erase("username");
  EXPECT_EQ(ParseSettings(imap.dump()).value().SMTPUsername(), "ada@example.test");

  // Google has no tenant, so one left in the document must come back empty.
  auto google =
      ParseSettings(
          Json{{"driver", "google"}, {"address", "ada@corp.test"}, {"client_id", "c"}, {"tenant", "t.test"}}.dump())
          .value();
  EXPECT_EQ(google.Tenant, "");
  EXPECT_TRUE(google.SignsIn());
  EXPECT_EQ(google.Provider(), "Google");

  for (auto [driver, name] :
       {std::pair{"gmail", "app password"}, {"icloud", "app-specific password"}, {"imap", "password"}}) {
    // The same document serves all three drivers: the hosted ones overwrite its servers, and the
    // missing password is the one thing left to complain about.
    Json doc = IMAP();
    doc["driver"] = driver;
    doc.erase("password");
    auto missing = ParseConfig(doc.dump());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), std::string("the ") + name + " is required");
    EXPECT_TRUE(ParseSettings(doc.dump()).has_value()) << "reading alone never asks for the password";
  }
}

TEST(Config, TheFormBecomesTheStoredDocument) {
  // Config just converts documents, so the template can be built with no dialer and no uploads.
  EmailTemplate t(mail::SystemRoots(), nullptr, base::SystemClock(), nullptr);
  // The form holds what a browser might send: a port as text with spaces, a port with a fraction,
  // an empty username and a callback that must not be stored. They come out as 993, 587 and no
  // member at all.
  Json form{{"address", "ada@example.test"},
            {"password", "pw"},
            {"username", ""},
            {"callback", "x"},
            {"imap.host", "mail.example.test"},
            {"imap.port", " 993 "},
            {"imap.security", "tls"},
            {"smtp.host", "mail.example.test"},
            {"smtp.port", 587.9},
            {"smtp.security", "starttls"}};
  auto stored = t.Config("imap", form);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(
      *stored,
      R"({"driver":"imap","address":"ada@example.test","password":"pw","imap":{"host":"mail.example.test","port":993,"security":"tls"},"smtp":{"host":"mail.example.test","port":587,"security":"starttls"}})");
  // Text that is no number turns into port 0 and so reads as missing, while 70000 below survives
  // the conversion and fails the range check.
  form["imap.port"] = "nine";
  EXPECT_EQ(t.Config("imap", form).error().Message(), "the incoming (IMAP) port is required");
  form["imap.port"] = 70000;
  EXPECT_EQ(t.Config("imap", form).error().Message(), "the incoming (IMAP) port must be between 1 and 65535");

  // The password is dropped because this kind signs in with a grant. The client ID loses its
  // spaces; the secret keeps them.
  auto ms = t.Config("microsoft365", Json{{"address", "ada@corp.test"},
                                          {"password", "dropped"},
                                          {"client_id", " app "},
                                          {"client_secret", " s "},
                                          {"tenant", "corp.onmicrosoft.com"}});
  EXPECT_EQ(
      ms.value(),
      R"({"driver":"microsoft365","address":"ada@corp.test","client_id":"app","client_secret":" s ","tenant":"corp.onmicrosoft.com"})");
}

}  // namespace
}  // namespace kuv::tools::email
