#include "netguard/guard.h"

#include <gtest/gtest.h>

namespace kuv::netguard {
namespace {

constexpr const char* kPrivate = "the target is in a private or reserved range and cannot be reached from here";

TEST(IsPublic, AddressTable) {
  struct Case {
    const char* ip;
    bool public_;
  };
  const Case cases[] = {
      // IPv4
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},        // reserved
      {"255.255.255.255", false},  // broadcast
      {"192.0.0.8", false},        // protocol assignments
      {"192.0.1.1", true},
      {"192.0.2.1", true},
      // IPv6
      {"2606:4700:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"64:ff9b::7f00:1", false},  // NAT64 of 127.0.0.1
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::7f00:1", false},  // local-use NAT64, wherever it puts 127.0.0.1
      {"64:ff9b:1:7f:0:1::", false},
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:2::1", true},
      {"2002:7f00:1::1", false},  // 6to4 of 127.0.0.1
      {"2003::1", true},
      // IPv4 mapped into IPv6 is judged as IPv4
      {"::ffff:192.168.1.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:240.0.0.1", false},
      {"::ffff:192.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      // IPv4-compatible IPv6 is judged as IPv4 too
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::169.254.169.254", false},
      {"::192.168.0.1", false},
      {"::8.8.8.8", true},
      {"::1:0:0:1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPublic(boost::asio::ip::make_address(c.ip)), c.public_) << c.ip;
  }
}

// A resolver that knows a few names and nothing else.
Deps FakeNames() {
  Deps d;
  d.reachable = IsPublic;
  d.resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<Address>> {
    auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
    if (host == "public.test") return std::vector<Address>{ip("93.184.216.34"), ip("2606:2800:220:1::1")};
    if (host == "mixed.test") return std::vector<Address>{ip("93.184.216.34"), ip("10.0.0.5")};
    if (host == "empty.test") return std::vector<Address>{};
    return base::Fail("lookup " + host + ": no such host");
  };
  return d;
}

TEST(CheckURL, Verdicts) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, ip, reason;
  };
  const Case cases[] = {
      {"https://public.test/path?q=1", true, "public.test", "", ""},
      {"  HTTPS://public.test:8443/  ", true, "public.test", "", ""},
      {"http://user:secret@public.test/", true, "public.test", "", ""},
      {"http://8.8.8.8/", true, "8.8.8.8", "", ""},
      {"http://100.128.0.1/", true, "100.128.0.1", "", ""},
      {"http://198.20.0.1/", true, "198.20.0.1", "", ""},
      {"http://[2606:4700:4700::1111]:80/", true, "2606:4700:4700::1111", "", ""},
      {"ftp://public.test/file", false, "", "", "only http and https addresses are allowed"},
      {"file:///etc/passwd", false, "", "", "only http and https addresses are allowed"},
      {"mailto:someone@public.test", false, "", "", "only http and https addresses are allowed"},
      {"public.test/path", false, "", "", "only http and https addresses are allowed"},
      {"http://exa mple.test/", false, "", "", "the address could not be understood"},
      {"http://[::1/", false, "", "", "the address could not be understood"},
      {"http:///path", false, "", "", "the address has no host"},
      {"http://missing.test/", false, "missing.test", "", "the host could not be resolved"},
      {"http://empty.test/", false, "empty.test", "", "the host could not be resolved"},
      {"http://mixed.test/", false, "mixed.test", "10.0.0.5", kPrivate},
      {"http://user:pw@10.0.0.5/", false, "10.0.0.5", "10.0.0.5", kPrivate},
  };
  for (const auto& c : cases) {
    SSRFResult r = CheckURL(base::Context::Background(), c.url, FakeNames());
    EXPECT_EQ(r.OK, c.ok) << c.url;
    EXPECT_EQ(r.Host, c.host) << c.url;
    EXPECT_EQ(r.IP, c.ip) << c.url;
    EXPECT_EQ(r.Reason, c.reason) << c.url;
  }
}

TEST(CheckURL, RefusesNonPublicLiteralsWithTheAddress) {
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "169.254.169.254", "100.64.0.1", "100.127.255.255", "198.18.0.1",
                         "0.1.2.3", "240.0.0.1", "255.255.255.255", "192.0.0.170"}) {
    SSRFResult r = CheckURL(base::Context::Background(), std::string("http://") + ip + ":8080/x");
    EXPECT_FALSE(r.OK) << ip;
    EXPECT_EQ(r.IP, ip);
    EXPECT_EQ(r.Reason, kPrivate);
  }
  for (const char* ip : {"::1", "fe80::1", "::ffff:192.168.1.1", "64:ff9b::a00:1", "2002:a00:1::"}) {
    SSRFResult r = CheckURL(base::Context::Background(), std::string("http://[") + ip + "]/");
    EXPECT_FALSE(r.OK) << ip;
    EXPECT_EQ(r.Host, ip);
    EXPECT_EQ(r.IP, boost::asio::ip::make_address(ip).to_string());
    EXPECT_EQ(r.Reason, kPrivate);
  }
}

TEST(CheckURL, NamesThatResolveToLoopbackAreRefused) {
  // Through the system resolver, as the server uses it.
  SSRFResult r = CheckURL(base::Context::Background(), "http://localhost:9/");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Host, "localhost");
  EXPECT_TRUE(r.IP == "127.0.0.1" || r.IP == "::1") << r.IP;
  EXPECT_EQ(r.Reason, kPrivate);
}

TEST(SystemResolve, AnswersEveryAddressFailsForUnknownNamesAndGivesUpWithItsContext) {
  auto local = SystemResolve(base::Context::Background(), "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  ASSERT_FALSE(local->empty());
  for (const Address& ip : *local) EXPECT_TRUE(ip.is_loopback()) << ip.to_string();

  auto unknown = SystemResolve(base::Context::Background(), "no-such-host.invalid");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Message().starts_with("lookup no-such-host.invalid: ")) << unknown.error().Message();

  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto given_up = SystemResolve(done, "localhost");
  ASSERT_FALSE(given_up.has_value());
  EXPECT_TRUE(base::Is(given_up.error(), base::ErrCanceled)) << given_up.error().Message();
}

TEST(BlockedError, Sentences) {
  EXPECT_EQ((SSRFResult{false, "", "", "the address has no host"}).BlockedError(),
            "Request blocked: the address has no host.");
  EXPECT_EQ((SSRFResult{false, "missing.test", "", "the host could not be resolved"}).BlockedError(),
            "Request blocked: the host could not be resolved (missing.test).");
  EXPECT_EQ((SSRFResult{false, "mixed.test", "10.0.0.5", kPrivate}).BlockedError(),
            std::string("Request blocked: ") + kPrivate + " (10.0.0.5).");
}

}  // namespace
}  // namespace kuv::netguard
