/*
 * Puts calls, built as a local or a remote page would make them, to a CommandAuthority and
 * compares the verdicts with the expected ones. The tests go from the compiled start page grants,
 * through the state after the gateway capability is parsed and added, to calls that race with that
 * addition. The last test tries the URL matcher without an authority. Each authority test makes
 * its own object, so no grants carry over.
 */
#include "personal/core/acl.h"

#include <gtest/gtest.h>

#include <thread>

namespace kuv::personal {
namespace {

constexpr const char* kStartPage = "kuv://app/index.html?appearance=dark";
constexpr const char* kChat = "http://127.0.0.1:8080/chat/";

// The window name is used for the webview too, so these calls cannot tell a window grant from a
// webview grant.
Invocation Local(std::string key, std::string window = "main") {
  return {std::move(key), window, window, true, kStartPage};
}
Invocation Remote(std::string key, std::string url, std::string window = "chat") {
  return {std::move(key), window, window, false, std::move(url)};
}

TEST(CommandAuthorityTest, TheStartPageHoldsItsCompiledGrantsOnly) {
  CommandAuthority acl;
  // Pins the number of keys, so a changed grant can show up here even when no key listed below is
  // affected.
  EXPECT_EQ(acl.AllowedKeys(), 62u);
  for (const char* key : {"painted", "waiting_finished", "plugin:window|title", "plugin:event|emit", "plugin:store|get",
                          "plugin:app|version", "plugin:path|join", "plugin:resources|close"}) {
    EXPECT_TRUE(acl.Check(Local(key)).has_value()) << key;
  }
  // "Painted" and "painted " differ from a granted key by case and by a trailing space: keys are
  // compared exactly. An unknown plugin must get the same message as a known but ungranted
  // command.
  for (const char* key :
       {"plugin:window|set_title", "plugin:app|exit", "plugin:dialog|open", "plugin:notification|notify",
        "plugin:updater|check", "link_start", "Painted", "painted ", "plugin:nothing|at_all",
        // What no page here can use: the framework script's own listeners,
        // native menus, tray icons and their pictures, a phone's
        // activities, an inspector the program does not carry.
        "plugin:event|listen", "plugin:app|register_listener", "plugin:menu|popup", "plugin:tray|set_title",
        "plugin:image|new", "plugin:window|activity_name", "plugin:webview|internal_toggle_devtools"}) {
    auto r = acl.Check(Local(key));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error(), std::string("Command ") + key + " not allowed by ACL");
  }
  EXPECT_FALSE(acl.Check(Local("painted", "chat")).has_value()) << "local pages outside main";
}

TEST(CommandAuthorityTest, TheGatewaysPagesOnlyOnceTheirCapabilityIsAdded) {
  CommandAuthority acl;
  // The start page already holds "painted", but a grant for local pages does not reach a remote
  // one.
  EXPECT_FALSE(acl.Check(Remote("painted", kChat)).has_value());
  auto cap = ParseCapability(GatewayPageCapability(8080));
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_EQ(cap->urls, std::vector<std::string>{"http://127.0.0.1:8080/*"});
  ASSERT_TRUE(acl.Add(*cap).has_value());
  EXPECT_EQ(acl.AllowedKeys(), 88u);

  struct Case {
    Invocation call;
    bool allowed;
    const char* why;
  };
  const Case cases[] = {
      {Remote("painted", kChat), true, "a gateway page in chat"},
      {Remote("link_start", "http://127.0.0.1:8080/console/#/x", "main"), true, "the console in main"},
      {Remote("plugin:event|emit_to", kChat), true, "core:event:default"},
      {Remote("plugin:store|set", kChat), true, "store:default"},
      {Remote("plugin:menu|popup", kChat), false, "native menus are the shell's"},
      {Remote("open_app_window", kChat), true, "allow-apps"},
      {Remote("painted", "http://127.0.0.1:8081/chat/"), false, "the loopback address on another port"},
      {Remote("painted", "http://localhost:8080/chat/"), false, "another host name"},
      {Remote("painted", "https://127.0.0.1:8080/chat/"), false, "another scheme"},
      {Remote("painted", kChat, "app-crm"), false, "a window the capability does not name"},
      {Remote("painted", "http://127.0.0.1:8080/apps/crm/"), false, "an app served on the gateway's origin"},
      {Remote("chosen_folder", "http://127.0.0.1:8080/apps/crm/index.html", "main"), false, "an app page in main"},
      {Remote("plugin:window|set_title", kChat), false, "outside the default sets"},
      {Remote("plugin:dialog|open", kChat), false, "the dialog plugin"},
      {Local("link_start"), true, "the start page gains the shell's commands"},
      {Local("link_start", "other"), false, "but still only in main and chat"},
      {Local("remember_appearance", "chat"), true, "local pages in chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(acl.Check(c.call).has_value(), c.allowed) << c.why;
}

TEST(CommandAuthorityTest, ACallIsCheckedWhollyBeforeOrAfterTheAdd) {
  CommandAuthority acl;
  auto cap = ParseCapability(GatewayPageCapability(8080)).value();
  std::atomic<bool> added{false};
  std::atomic<int> refused_after{0};
  std::thread checker([&] {
    for (int i = 0; i < 20000; ++i) {
      // Read before the check: read afterwards, it could make a check refused just before the
      // addition count as refused after it.
      bool was_added = added.load();
      if (!acl.Check(Remote("painted", kChat)).has_value() && was_added) ++refused_after;
    }
  });
  ASSERT_TRUE(acl.Add(cap).has_value());
  // Set once Add has returned, so a checker that sees true must find the grants in place; refusals
  // seen with false are legitimate and not counted.
  added = true;
  checker.join();
  EXPECT_EQ(refused_after.load(), 0);
  EXPECT_TRUE(acl.Check(Remote("painted", kChat)).has_value());
}

TEST(UrlPatternTest, OriginLiteralPathWildcard) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  // A URL with no path counts as "/". Port 80 against 8080, and text running on after the port,
  // show that the origin is compared whole and not as a prefix.
  const Case cases[] = {
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/a/b?c=d#e", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:80/", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080.evil/", false},
      {"http://127.0.0.1:8080/*", "http://user@127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/apps/*", "http://127.0.0.1:8080/chat/", false},
      {"http://127.0.0.1:8080/*", "kuv://app/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlPatternMatches(c.pattern, c.url), c.match) << c.url;
}

}  // namespace
}  // namespace kuv::personal
