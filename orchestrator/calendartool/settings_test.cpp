/*
 * Checks the settings rules and the calendar template built on them. The first tests send small
 * JSON documents through ParseSettings, StoredConfig and ParseConfig and compare results and
 * messages word for word, so rewording a message means changing it here too. The others cover the
 * zone fallback and the template's Build, Bind, BindGranted and Test. No case runs a handler or
 * lists an account's calendars.
 */
#include "calendartool/settings.h"

#include <gtest/gtest.h>

#include "calendartool/template.h"

namespace kuv::calendartool {
namespace {

TEST(Settings, ReadingEachKind) {
  struct Case {
    const char* doc;
    const char* error;  // ParseSettings; empty when it reads
  };
  // Several cases fix the order of the checks as well as the wording: a caldav document lacking
  // both username and server reports the username, and a microsoft365 one with a bad tenant and no
  // client ID reports the client ID.
  const Case cases[] = {
      {R"({"driver":"CalDAV","server":"https://x.example.com","username":"u"})",
       "\"CalDAV\" is not a kind of calendar this tool knows"},
      {R"({"driver":" caldav","server":"https://x.example.com","username":"u"})",
       "\" caldav\" is not a kind of calendar this tool knows"},
      {R"({"driver":""})", "choose the kind of calendar"},
      {R"({"driver":"caldav"})", "the username is required"},
      {R"({"driver":"caldav","username":"u","server":"http://x.example.com"})",
       "the server address must start with https://: a password sent unencrypted is a password given away"},
      {R"({"driver":"caldav","username":"u","server":"ftp://x.example.com"})",
       "the server address must start with https://"},
      {R"({"driver":"caldav","username":"u","server":"https://x.example.com/dav"})", ""},
      {R"({"driver":"icloud"})", "the Apple Account email is required: it is what iCloud signs in with"},
      {R"({"driver":"google","address":"someone@gmail.com","client_id":"c"})",
       "a personal Google calendar is read through its secret address: choose Published calendar link (read only) "
       "for it"},
      {R"({"driver":"microsoft365","address":"a@contoso.com","tenant":"bad tenant"})",
       "the application (client) ID is required: it is on the app's Overview page in Microsoft Entra"},
      {R"({"driver":"ical","feed":"mailto:x@example.com"})",
       "the calendar's link should be a full address, like https://calendar.example.com/calendar/ical/.../basic.ics"},
      {R"({"driver":"ical","feed":"ftp://example.com/a.ics"})",
       "the calendar's link must start with https://, http:// or webcal://"},
      {R"({"driver":7})", "the settings could not be read"},
  };
  for (const Case& c : cases) {
    auto r = ParseSettings(c.doc);
    // Success is compared as an empty message, so one table holds both accepted and refused
    // documents; the document is printed to identify a failing row.
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.doc;
  }
  // Covers trimming and the scheme change together: the spaces go and webcal becomes https, while
  // the http link below keeps its scheme.
  auto feed = ParseSettings(R"({"driver":"ical","feed":" webcal://example.com/a.ics "})");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->Feed, "https://example.com/a.ics");
  auto plain = ParseSettings(R"({"driver":"ical","feed":"http://example.com/a.ics"})");
  EXPECT_EQ(plain->Feed, "http://example.com/a.ics");
  // The submitted server must lose to the fixed one.
  auto icloud = ParseSettings(R"({"driver":"icloud","server":"https://elsewhere.example.com","username":"a@b.c"})");
  EXPECT_EQ(icloud->Server, kICloudServer);
}

TEST(Settings, StoringAndRequiringSecrets) {
  // The server loses its leading space, the address is dropped because caldav does not take it,
  // and the blank password survives as "". ParseSettings accepts that blank, which is why
  // ParseConfig below is the one to refuse it.
  auto stored = StoredConfig("caldav", base::Json{{"server", " https://x.example.com/dav "},
                                                  {"username", "u"},
                                                  {"password", ""},
                                                  {"address", "ignored@example.com"}});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, R"({"driver":"caldav","server":"https://x.example.com/dav","username":"u","password":""})");
  auto needs = ParseConfig(*stored);
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.error().Message(), "the password is required");

  auto icloud =
      StoredConfig("icloud", base::Json{{"server", "https://x.example.com"}, {"username", "a@b.c"}, {"password", "p"}});
  // The server is absent from the stored text, since it is filled in again on reading.
  EXPECT_EQ(*icloud, R"({"driver":"icloud","username":"a@b.c","password":"p"})");
  EXPECT_EQ(*StoredConfig("ical", base::Json{{"feed", "webcals://example.com/x.ics"}}),
            R"({"driver":"ical","feed":"https://example.com/x.ics"})");
  EXPECT_EQ(ParseConfig(R"({"driver":"ical"})").error().Message(), "the calendar's link is required");
  EXPECT_EQ(ParseConfig(R"({"driver":"icloud","username":"a@b.c"})").error().Message(),
            "the app-specific password is required");
}

TEST(Settings, ReadingZoneOfThePerson) {
  auto ctx = base::Context::Background();
  // User 1 gets a loadable zone and anyone else a name that cannot be loaded. The last expectation
  // passes nullptr, which makes an empty std::function and must not be called.
  Zones known = [](const base::Context&, int64_t id) { return id == 1 ? "Europe/Berlin" : "Mars/Olympus"; };
  EXPECT_EQ(Viewer(known, ctx, 1).Name, "Europe/Berlin");
  EXPECT_EQ(Viewer(known, ctx, 2).Name, "UTC");
  EXPECT_EQ(Viewer(nullptr, ctx, 1).Name, "UTC");
}

TEST(Template, BuildNamesAndRisk) {
  CalendarTemplate t(nullptr, std::make_shared<Client>(ClientOptions{}), base::SystemClock());
  tool::Input in{
      .Alias = "Team_Cal", .Variant = "ical", .Settings = base::Json{{"feed", "webcal://example.com/a.ics"}}};
  auto built = t.Build(in);
  ASSERT_TRUE(built) << built.error().Message();
  // The alias is lowercased before it is checked, so Team_Cal is accepted and both names use
  // team_cal.
  EXPECT_EQ(built->Schema.Name, "calendar_team_cal");
  EXPECT_EQ(built->Schema.FriendlyName, "Calendar team_cal");
  EXPECT_EQ(built->Schema.Risk, "read_only");
  EXPECT_FALSE(built->Schema.RequiresApproval);

  // The pattern allows one letter and up to 48 more characters. A leading digit, a leading
  // underscore and 50 letters all fail, and the 49 letters tried afterwards are the longest name
  // that passes.
  for (const std::string& alias : {std::string("1cal"), std::string("_cal"), std::string(50, 'a')}) {
    in.Alias = alias;
    auto r = t.Build(in);
    ASSERT_FALSE(r) << alias;
    EXPECT_EQ(r.error().Message(),
              "the name must start with a letter and use only lowercase letters, numbers, and underscores");
  }
  in.Alias = std::string(49, 'a');
  EXPECT_TRUE(t.Build(in));

  // The alias is still the valid one of 49 letters, so the error below can only come from the
  // settings.
  in.Variant = "caldav";
  in.Settings = base::Json{{"server", "https://x.example.com"}, {"username", "u"}};
  EXPECT_EQ(t.Build(in).error().Message(), "the password is required");
  in.Settings["password"] = "p";
  EXPECT_EQ(t.Build(in)->Schema.Risk, "external_communication");

  // These settings are complete, yet Bind refuses them because google needs a grant. BindGranted
  // accepts caldav with a null grant, and Test succeeds for google without contacting it.
  EXPECT_FALSE(t.Bind(R"({"driver":"google","address":"a@contoso.com","client_id":"c"})", "x"));
  EXPECT_TRUE(t.BindGranted(R"({"driver":"caldav","server":"https://x.example.com","username":"u","password":"p"})",
                            "x", nullptr));
  EXPECT_TRUE(t.Test(base::Context::Background(), R"({"driver":"google","address":"a@contoso.com","client_id":"c"})"));
}

}  // namespace
}  // namespace kuv::calendartool
