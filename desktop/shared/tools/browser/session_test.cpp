// Sign-ins kept between runs: the site key and cookie rules as tables, and
// saving, putting back, saving again, pruning and forgetting on real pages
// of two sites (127.0.0.1 and localhost).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "shared/browser/session.h"
#include "shared/tools/browser/testpages.h"

namespace kuv::desktop::tools {
namespace {

namespace fs = std::filesystem;
using browsertest::Describe;

TEST(BrowserSessionKeys, SiteKeysAndWhichCookiesASiteKeeps) {
  const std::pair<std::string, std::optional<std::string>> keys[] = {
      {"https://Name@Shop.Local:8443/path?q#f", "shop.local_8443"},
      {"HTTP://a@b@Host.Test", "host.test"},
      {"http://[::1]:80/", "___1__80"},
      {"http://h\xc3\xa9llo.test/", "h_llo.test"},
      {"http://example.test./x", "example.test."},
      {"file:///etc/hostname", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"http://user@/", std::nullopt},
      // Names of folders above a site's own.
      {"http://../", std::nullopt},
      {"http://./", std::nullopt},
      {"http://.../", "..."},
  };
  for (const auto& [address, key] : keys) EXPECT_EQ(SiteKey(address), key) << address;

  const Json cookies = Json::array({
      {{"name", "parent"}, {"domain", ".example.com"}},
      {{"name", "own"}, {"domain", "shop.example.com"}},
      {{"name", "dots"}, {"domain", "..SHOP.Example.COM"}},
      {{"name", "below"}, {"domain", "a.shop.example.com"}},
      {{"name", "suffix"}, {"domain", "op.example.com"}},
      {{"name", "other"}, {"domain", "example.org"}},
      {{"name", "blank"}, {"domain", "."}},
      {{"name", "number"}, {"domain", 5}},
      {{"name", "this port"}, {"domain", "shop.example.com"}, {"sourcePort", 8443}},
      {{"name", "no port"}, {"domain", "shop.example.com"}, {"sourcePort", -1}},
      {{"name", "another port"}, {"domain", "shop.example.com"}, {"sourcePort", 3000}},
      Json("not a cookie"),
  });
  std::vector<std::string> kept;
  for (const auto& c : SiteCookies(cookies, "shop.example.com", 8443)) kept.push_back(c["name"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"parent", "own", "dots", "this port", "no port"}));

  // The host a save keeps cookies for is the address's own, whatever its
  // key had to replace: an IPv6 address, an underscore, a letter past ASCII.
  const struct {
    std::string address, host, cookie_domain;
  } hosts[] = {
      {"https://Name@Shop.Example.COM:8443/path", "shop.example.com", "shop.example.com"},
      {"http://[::1]:8080/x", "[::1]", "[::1]"},
      {"http://my_host.test:3000/", "my_host.test", "my_host.test"},
      {"http://h\xc3\xa9llo.test/", "h\xc3\xa9llo.test", "h\xc3\xa9llo.test"},
      {"file:///etc/hostname", "", ""},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(SiteHost(h.address), h.host) << h.address;
    if (h.host.empty()) continue;
    const Json theirs = Json::array({{{"name", "theirs"}, {"domain", h.cookie_domain}}});
    EXPECT_EQ(SiteCookies(theirs, SiteHost(h.address), OriginPort(h.address).value_or(-1)).size(), 1U) << h.address;
  }

  const std::pair<std::string, std::optional<int>> ports[] = {
      {"http://Host.Test/", 80},
      {"HTTPS://host.test/x", 443},
      {"http://[::1]:8080/", 8080},
      {"https://a@host.test:3000", 3000},
      {"file:///etc/hostname", std::nullopt},
      {"ws://host.test:1/", std::nullopt},
      {"http://host.test:0/", std::nullopt},
  };
  for (const auto& [address, port] : ports) EXPECT_EQ(OriginPort(address), port) << address;
}

class BrowserSession : public browsertest::BrowserPages {
 protected:
  // Each case starts with nothing saved.
  void SetUp() override {
    BrowserPages::SetUp();
    fs::remove_all(Auth());
  }
  static fs::path Auth() { return fs::path(dir_->Path()) / "browser-auth"; }
  static std::string Key(const std::string& host = "127.0.0.1") { return fmt::format("{}_{}", host, site_->Port()); }
  Json Js(const std::string& script) const {
    auto r = Call({{"action", "exec_js"}, {"script", script}});
    return r.Ok ? (*r.Content)["js_result"] : Json(Describe(r));
  }
  static Json FileOf(const std::string& key) {
    std::ifstream in(Auth() / key / "session.json");
    return Json::parse(in, nullptr, false);
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777U;
  }
};

TEST_F(BrowserSession, SaveKeepsTheSitesOwnCookiesAndStorage) {
  ASSERT_TRUE(Go("session.html?sign-in").Ok);
  // Another domain's cookie, which a loopback page cannot set itself.
  auto connection = CurrentToolConnection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(browser::CdpCallTimed(
      *connection, "Storage.setCookies",
      Json{{"cookies", {{{"name", "elsewhere"}, {"value", "x"}, {"domain", "example.test"}, {"path", "/"}}}}}));

  auto saved = Call({{"action", "save_session"}, {"ignored", true}});
  ASSERT_TRUE(saved.Ok) << Describe(saved);
  EXPECT_EQ((*saved.Content)["saved"], Key());
  EXPECT_EQ((*saved.Content)["note"],
            "this sign-in is kept on this computer and put back the next time the site is opened, including after the "
            "application is closed. Use forget_session to sign out.");
  const Json file = FileOf(Key());
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["site"], Key());
  EXPECT_EQ(file["origin"], fmt::format("http://127.0.0.1:{}", site_->Port()));
  EXPECT_EQ(file["local_storage"], Json::array({Json::array({"token", "t-7"})}));
  ASSERT_EQ(file["cookies"].size(), 1U) << file.dump();
  EXPECT_EQ(file["cookies"][0]["name"], "sid");
  EXPECT_EQ(file["cookies"][0]["value"], "s-42");
  EXPECT_EQ(file["saved_at"].get<std::string>().size(), std::string("2026-03-04T05:06:07.089123Z").size());
  EXPECT_EQ(Mode(Auth()), 0700U);
  EXPECT_EQ(Mode(Auth() / Key()), 0700U);
  EXPECT_EQ(Mode(Auth() / Key() / "session.json"), 0600U);
  EXPECT_FALSE(fs::exists(Auth() / Key() / "session.json.writing"));

  // Saving again replaces the file with a later one.
  ASSERT_TRUE(Call({{"action", "save_session"}}).Ok);
  EXPECT_GT(FileOf(Key())["saved_at"].get<std::string>(), file["saved_at"].get<std::string>());

  // The other site holds nothing, and a blank page is no site at all.
  ASSERT_TRUE(Call({{"action", "navigate"}, {"url", Url("page.html", "localhost")}}).Ok);
  auto nothing = Call({{"action", "save_session"}});
  EXPECT_EQ(nothing.Kind, "bad_arguments");
  EXPECT_EQ(nothing.Message,
            "this site has nothing to keep: no cookies and no stored data, which means nothing signed in. Sign in "
            "first, then save.");
  EXPECT_FALSE(fs::exists(Auth() / Key("localhost")));
  ASSERT_TRUE(Call({{"action", "tabs"}, {"operation", "new"}}).Ok);
  auto blank = Call({{"action", "save_session"}});
  EXPECT_EQ(blank.Kind, "bad_arguments");
  EXPECT_EQ(blank.Message, "there is no site open to save. Navigate to the site and sign in first.");
}

TEST_F(BrowserSession, ForgetRemovesOneSiteAndNeverMore) {
  ASSERT_TRUE(Go("session.html?sign-in").Ok);
  ASSERT_TRUE(Call({{"action", "save_session"}}).Ok);
  struct Case {
    Json url;
    bool forgotten;
  };
  // Blank means the current page's site.
  for (const auto& c : {Case{Json("   "), true}, Case{nullptr, false}}) {
    Json args{{"action", "forget_session"}};
    if (!c.url.is_null()) args["url"] = c.url;
    auto r = Call(args);
    ASSERT_TRUE(r.Ok) << Describe(r);
    EXPECT_EQ((*r.Content)["forgotten"], c.forgotten);
    EXPECT_EQ((*r.Content)["site"], Key());
    EXPECT_EQ((*r.Content)["note"], c.forgotten ? "the saved sign-in is gone from this computer. The page open right "
                                                  "now is still signed in until it is closed or navigated away from."
                                                : "there was no saved sign-in for that site.");
  }
  EXPECT_FALSE(fs::exists(Auth() / Key()));

  // Another site by its address; and addresses that name no site, among
  // them one whose key would be the folder above the sign-ins.
  fs::create_directories(Auth() / "other.test_8080");
  auto other = Call({{"action", "forget_session"}, {"url", "https://other.test:8080/login"}});
  ASSERT_TRUE(other.Ok);
  EXPECT_EQ((*other.Content)["forgotten"], true);
  for (const std::string url : {"http://../", "http://./", "localhost:3000"}) {
    auto r = Call({{"action", "forget_session"}, {"url", url}});
    EXPECT_EQ(r.Kind, "bad_arguments") << url;
    EXPECT_EQ(r.Message, "no site to forget. Give a url, or do this on the site's own page.") << url;
  }
  EXPECT_TRUE(fs::is_directory(Auth()));
  EXPECT_TRUE(fs::is_regular_file(fs::path(dir_->Path()) / "workspace.json"));
  EXPECT_EQ(Call({{"action", "forget_session"}, {"url", 5}}).Message,
            "the arguments are not the shape this tool takes");
}

// Put back once per browser: cookies before the load and local storage by
// a script of that load alone; a saved site is saved again after its loads.
TEST_F(BrowserSession, PutBackOnTheFirstVisitAndSavedAgain) {
  // A site of its own, which no earlier case in this browser looked up.
  kuv::testing::LoopbackServer own(browsertest::Serve);
  const std::string key = fmt::format("localhost_{}", own.Port());
  const std::string address = own.URL("/session.html", "localhost");
  const std::string origin = fmt::format("http://localhost:{}", own.Port());
  browser::Jar jar{.Site = key,
                   .SavedAt = "2020-01-01T00:00:00.000000Z",
                   .Cookies = {Json{{"name", "sid"},
                                    {"value", "back"},
                                    {"domain", "localhost"},
                                    {"path", "/"},
                                    {"expires", -1},
                                    {"size", 7},
                                    {"httpOnly", false},
                                    {"secure", false},
                                    {"session", true}}},
                   .LocalStorage = {{"token", "old"}, {"token", "kept"}, {"a", "1"}},
                   .Origin = origin};
  ASSERT_TRUE(browser::WriteBrowserSession(dir_->Path(), jar));

  auto first = Call({{"action", "navigate"}, {"url", address}});
  ASSERT_TRUE(first.Ok) << Describe(first);
  EXPECT_EQ((*first.Content)["signed_in"],
            "a saved sign-in for this site was put back, so you should already be signed in. If the page says "
            "otherwise the session has expired: sign in again and call save_session.");
  EXPECT_EQ(Js("return window.found;"), Json({{"cookie", "sid=back"}, {"token", "kept"}}));
  // Saved again after the load, with what the site holds now.
  const Json resaved = FileOf(key);
  EXPECT_GT(resaved["saved_at"].get<std::string>(), jar.SavedAt);
  EXPECT_EQ(resaved["local_storage"].size(), 2U) << resaved.dump();

  // Its cookies are the saved origin's: another port of the host has none.
  kuv::testing::LoopbackServer neighbour(browsertest::Serve);
  ASSERT_TRUE(Call({{"action", "navigate"}, {"url", neighbour.URL("/session.html", "localhost")}}).Ok);
  EXPECT_EQ(Js("return window.found.cookie;"), "");
  ASSERT_TRUE(Call({{"action", "navigate"}, {"url", address}}).Ok);
  EXPECT_EQ(Js("return window.found.cookie;"), "sid=back");

  // The script was of that load alone: storage cleared now stays clear.
  ASSERT_TRUE(Js("localStorage.clear(); return true;").is_boolean());
  auto second = Call({{"action", "navigate"}, {"url", address}});
  ASSERT_TRUE(second.Ok) << Describe(second);
  EXPECT_FALSE(second.Content->contains("signed_in"));
  EXPECT_EQ(Js("return window.found.token;"), nullptr);

  // A site looked up before it had a saved sign-in is not put back later
  // in the same browser.
  ASSERT_TRUE(Go("page.html").Ok);
  ASSERT_TRUE(Go("session.html?sign-in").Ok);
  ASSERT_TRUE(Call({{"action", "save_session"}}).Ok);
  auto later = Go("session.html");
  ASSERT_TRUE(later.Ok);
  EXPECT_FALSE(later.Content->contains("signed_in"));

  // A new browser lost what the old one was given: both sites go back in.
  browser::BrowserSupervisor::Process().StopAtExit();
  for (const std::string& url : {address, Url("session.html")}) {
    auto again = Call({{"action", "navigate"}, {"url", url}});
    ASSERT_TRUE(again.Ok) << url << " " << Describe(again);
    EXPECT_TRUE(again.Content->contains("signed_in")) << url;
  }
}

// Cookies the browser refuses stop the putting back: no storage script,
// and the answer does not say signed in.
TEST_F(BrowserSession, ARefusedCookieRestoresNothing) {
  kuv::testing::LoopbackServer own(browsertest::Serve);
  browser::Jar jar{.Site = fmt::format("localhost_{}", own.Port()),
                   .SavedAt = "2020-01-01T00:00:00.000000Z",
                   .Cookies = {Json{{"name", "sid"}, {"value", "nowhere"}}},
                   .LocalStorage = {{"token", "kept"}},
                   .Origin = fmt::format("http://localhost:{}", own.Port())};
  ASSERT_TRUE(browser::WriteBrowserSession(dir_->Path(), jar));
  auto went = Call({{"action", "navigate"}, {"url", own.URL("/session.html", "localhost")}});
  ASSERT_TRUE(went.Ok) << Describe(went);
  EXPECT_FALSE(went.Content->contains("signed_in"));
  EXPECT_EQ(Js("return window.found;"), Json({{"cookie", ""}, {"token", nullptr}}));
}

TEST_F(BrowserSession, AFiftyFirstSitePrunesTheOldest) {
  // 50 saved sites, one of them unreadable, which goes first.
  for (int i = 0; i < 49; ++i) {
    browser::Jar jar{.Site = fmt::format("site{:02}.test", i),
                     .SavedAt = fmt::format("2026-01-01T00:00:{:02}.000000Z", 59 - i),
                     .Cookies = {Json{{"name", "a"}}}};
    ASSERT_TRUE(browser::WriteBrowserSession(dir_->Path(), jar));
  }
  fs::create_directories(Auth() / "broken.test");
  std::ofstream(Auth() / "broken.test" / "session.json") << "{";
  auto count = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Auth())) ++n;
    return n;
  };
  ASSERT_EQ(count(), 50U);
  ASSERT_TRUE(Go("session.html?sign-in").Ok);
  ASSERT_TRUE(Call({{"action", "save_session"}}).Ok);
  EXPECT_EQ(count(), 50U);
  EXPECT_FALSE(fs::exists(Auth() / "broken.test"));
  EXPECT_TRUE(fs::exists(Auth() / Key()));
  EXPECT_TRUE(fs::exists(Auth() / "site00.test"));

  // The 51st, with the unreadable one gone: the smallest saved_at goes.
  ASSERT_TRUE(Call({{"action", "navigate"}, {"url", Url("session.html?sign-in", "localhost")}}).Ok);
  ASSERT_TRUE(Call({{"action", "save_session"}}).Ok);
  EXPECT_EQ(count(), 50U);
  EXPECT_FALSE(fs::exists(Auth() / "site48.test"));
  EXPECT_TRUE(fs::exists(Auth() / "site47.test"));
  // Saving a site already kept removes nothing.
  ASSERT_TRUE(Call({{"action", "save_session"}}).Ok);
  EXPECT_EQ(count(), 50U);
  EXPECT_TRUE(fs::exists(Auth() / "site47.test"));
}

}  // namespace
}  // namespace kuv::desktop::tools
