// The outbound address guard: tools that fetch what the model asks for may
// reach only public addresses over http and https, so they cannot be turned
// against the server's own network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kuv::netguard {

using Address = boost::asio::ip::address;

// The guard's verdict on one address.
struct SSRFResult {
  bool OK = false;
  std::string Host;    // as written, without port and brackets
  std::string IP;      // the address refused; empty when no one address is at fault
  std::string Reason;  // a sentence without a final full stop

  // The sentence for the agent: "Request blocked: <reason> (<ip or host>)."
  std::string BlockedError() const;
};

// Whether an address may be reached from here: not loopback, private,
// unspecified, link-local, multicast, shared, benchmarking, reserved or a
// translation prefix that can lead back to any of those. An IPv4 address
// mapped into IPv6 and an IPv4-compatible one (::a.b.c.d) are judged by
// the IPv4 address they carry.
bool IsPublic(const Address& ip);

// Where the guard looks names up and what it lets through. Tests replace
// them to reach a loopback server on purpose.
struct Deps {
  // Every address of a host name, IPv4 and IPv6, bounded by the context.
  std::function<base::Result<std::vector<Address>>(const base::Context&, const std::string& host)> resolve;
  std::function<bool(const Address&)> reachable;
  // When set, asked in place of `reachable` with the port the request goes
  // to, for a caller that trusts one address on one port only.
  std::function<bool(const Address&, uint16_t port)> reachable_on;

  // Whether `ip` may be reached on `port`.
  bool Reachable(const Address& ip, uint16_t port) const {
    return reachable_on ? reachable_on(ip, port) : reachable(ip);
  }
};

// The system resolver and IsPublic.
Deps SystemDeps();

// Checks one address text: http or https, a host, and every address the
// host has reachable. Name resolution respects the context.
SSRFResult CheckURL(const base::Context& ctx, std::string_view address);
SSRFResult CheckURL(const base::Context& ctx, std::string_view address, const Deps& deps);

// The system resolver: an asynchronous lookup of both families on the I/O
// context, cancelled when the context ends first.
base::Result<std::vector<Address>> SystemResolve(const base::Context& ctx, const std::string& host);

}  // namespace kuv::netguard
