/*
 * Decides whether a network address is public and whether a URL may be requested at all. CheckURL
 * takes a URL apart, turns its host into addresses, either directly or through the resolver in
 * Deps, and puts each one to the reachability test. SystemDeps joins the real resolver with
 * IsPublic, and callers can pass other Deps instead. The verdict does not carry the addresses it
 * was based on, so whoever connects later resolves the name again and has to judge the result
 * anew.
 */
#include "netguard/guard.h"
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "base/executor.h"
#include "base/text.h"

namespace kuv::netguard {
namespace {

bool IsPublicV4(const boost::asio::ip::address_v4& ip) {
  const auto a = ip.to_bytes();
  if (a[0] == 127 || a[0] == 10) return false;                  // loopback, private
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16 and matches, while 32 & 0xF0 is 32 and does
  // not.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;         // private
  if (a[0] == 192 && a[1] == 168) return false;                 // private
  if (a[0] == 169 && a[1] == 254) return false;                 // link-local
  if ((a[0] & 0xF0) == 224) return false;                       // multicast
  if (a[0] == 0) return false;                                  // "this network", unspecified
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return false;   // shared address space
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return false;  // benchmarking
  if ((a[0] & 0xF0) == 240) return false;                       // reserved, broadcast
  // Three octets are compared, so 192.0.0.x is refused and 192.0.1.x is not.
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;      // protocol assignments
  return true;
}

// Addresses of the form ::ffff:a.b.c.d do not get here from IsPublic, which unpacks them first.
bool IsPublicV6(const boost::asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  if (ip.is_unspecified() || ip.is_loopback()) return false;
  // IPv4-compatible ::a.b.c.d is judged by the IPv4 address it carries.
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char x) { return x == 0; })) {
    return IsPublicV4(boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]}));
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xFF) return false;                           // multicast, every scope
  // NAT64 64:ff9b::/96, its local-use sibling 64:ff9b:1::/48 and 6to4
  // 2002::/16 carry an IPv4 address that a gateway may lead back to a
  // private network (under the local-use prefix, at a place its operator
  // chooses, so no one place can be read as the address).
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // The whole prefix is refused, even where the embedded address is public, as in
  // 64:ff9b::8.8.8.8.
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin())) return false;
  static constexpr unsigned char kLocalNat64[6] = {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01};
  if (std::equal(std::begin(kLocalNat64), std::end(kLocalNat64), b.begin())) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return false;
  return true;
}

// An empty host or ip means the check failed before that part was known.
SSRFResult Refuse(std::string host, std::string ip, std::string reason) {
  return SSRFResult{false, std::move(host), std::move(ip), std::move(reason)};
}

}  // namespace

std::string SSRFResult::BlockedError() const {
  // The address is preferred over the host as the detail in brackets. Reasons are written without
  // a full stop because it is added here.
  if (IP.empty() && Host.empty()) return "Request blocked: " + Reason + ".";
  return fmt::format("Request blocked: {} ({}).", Reason, IP.empty() ? Host : IP);
}

bool IsPublic(const Address& ip) {
  if (ip.is_v4()) return IsPublicV4(ip.to_v4());
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return IsPublicV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return IsPublicV6(v6);
}

Deps SystemDeps() { return Deps{SystemResolve, IsPublic}; }

SSRFResult CheckURL(const base::Context& ctx, std::string_view address) {
  static const Deps deps = SystemDeps();
  return CheckURL(ctx, address, deps);
}

SSRFResult CheckURL(const base::Context& ctx, std::string_view address, const Deps& deps) {
  // This grammar also accepts relative references, so "/path" parses and is turned away by the
  // scheme test below.
  auto parsed = boost::urls::parse_uri_reference(base::TrimSpace(address));
  if (!parsed) return Refuse("", "", "the address could not be understood");
  const std::string scheme = base::AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return Refuse("", "", "only http and https addresses are allowed");
  // Gives an IPv6 literal without its brackets, the form make_address can read.
  std::string host = parsed->host_address();
  if (host.empty()) return Refuse("", "", "the address has no host");

  std::vector<Address> addresses;
  boost::system::error_code ec;
  // An error here just means the host is a name and has to be resolved.
  Address literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else {
    auto resolved = deps.resolve(ctx, host);
    if (!resolved || resolved->empty()) return Refuse(host, "", "the host could not be resolved");
    addresses = std::move(*resolved);
  }
  // The test may depend on the port, so a URL without one gets the default of its scheme.
  const uint16_t port = parsed->has_port() ? parsed->port_number() : (scheme == "https" ? 443 : 80);
  for (const Address& ip : addresses) {
    if (!deps.Reachable(ip, port)) {
      return Refuse(host, ip.to_string(),
                    "the target is in a private or reserved range and cannot be reached from here");
    }
  }
  return SSRFResult{true, host, "", ""};
}

// Blocks the calling thread until the I/O context has run the handler, so calling it from the sole
// thread serving that context would stall the lookup.
base::Result<std::vector<Address>> SystemResolve(const base::Context& ctx, const std::string& host) {
  using Resolver = boost::asio::ip::tcp::resolver;
  // Shared by the caller, the posted work and the cancel callback, so an answer arriving after the
  // caller has left still finds live memory.
  struct Lookup {
    explicit Lookup(boost::asio::io_context& io) : resolver(io) {}
    Resolver resolver;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    boost::system::error_code ec;
    std::vector<Address> addresses;
  };
  // The lookup runs on the I/O context; a lookup the caller gives up on is
  // cancelled and its late answer dropped.
  if (auto err = ctx.Err()) return base::Fail(base::Errorf("lookup {}: {}", host, *err));
  boost::asio::io_context& io = base::Executor::Process().IO();
  auto lookup = std::make_shared<Lookup>(io);
  boost::asio::post(io, [lookup, host] {
    // No flags: every address of both families, configured here or not.
    lookup->resolver.async_resolve(
        host, "", Resolver::flags(),
        [lookup](const boost::system::error_code& ec, const Resolver::results_type& results) {
          std::vector<Address> found;
          for (const auto& entry : results) {
            Address ip = entry.endpoint().address();
            // A resolver may list an address more than once; the first occurrence stays and the
            // order is kept.
            if (std::find(found.begin(), found.end(), ip) == found.end()) found.push_back(ip);
          }
          std::lock_guard lock(lookup->mu);
          lookup->ec = ec;
          lookup->addresses = std::move(found);
          lookup->done = true;
          lookup->cv.notify_all();
        });
  });

  auto wake = ctx.OnCancel([lookup, &io] {
    {
      // Taking the lock keeps the signal from falling between the waiter's test of its condition
      // and its going to sleep, where it would be lost.
      std::lock_guard lock(lookup->mu);
      lookup->cv.notify_all();
    }
    boost::asio::post(io, [lookup] { lookup->resolver.cancel(); });
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.Done(); });
  // done is looked at first, so an answer that arrives together with a cancellation is still used.
  if (!lookup->done) return base::Fail(base::Errorf("lookup {}: {}", host, *ctx.Err()));
  if (lookup->ec) return base::Fail(fmt::format("lookup {}: {}", host, lookup->ec.message()));
  return lookup->addresses;
}

}  // namespace kuv::netguard
