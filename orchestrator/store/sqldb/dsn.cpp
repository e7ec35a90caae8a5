/*
 * Turns a MySQL address string into a Dsn and back. ParseDsn cuts the text at its last slash,
 * reads user and network from the left part and the database name and parameters from the right,
 * and overwrites only those Dsn defaults the text speaks of. String goes the other way through
 * Addr and Escape. Escape and Unescape have to stay inverses in both modes, or a name or value
 * changes when written and read again. Malformed text comes back as a failed Result that quotes
 * the offending piece.
 */
#include "store/sqldb/dsn.h"

#include <charconv>

#include "base/text.h"

namespace kuv::store::sqldb {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

// Takes either letter case; -1 marks a character that is no hex digit, which Unescape tests for
// before it combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `plus_is_space` is true for parameter values and false for the database name, where '+' stands
// for itself.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: "%4" has size 2, so at i = 0 the test 2 >= 2
      // refuses it.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", base::Quote(bad)));
      }
      // "%27" gives 2 * 16 + 7 = 39, the apostrophe.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

enum class Mode { kPathSegment, kQueryComponent };

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A bare '/' or '?' in the database name would move the cuts ParseDsn makes, so both are
      // escaped here. '+' may stay, since the name is read back with '+' kept.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default: return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed; without the cast a byte above 0x7F could give a negative index
    // into kHex. 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The whole text must be digits: from_chars stops at the first other character, and `end` shows
// whether anything was left over. 70000 fits an unsigned and is caught by the range test alone; 0
// passes.
Result<unsigned> ParsePort(std::string_view s) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port > 65535) {
    return Fail(Errorf("invalid DSN: invalid port {}", base::Quote(s)));
  }
  return port;
}

// Splits "host:port", "[v6]:port", "host" or "" into the DSN's fields.
Result<> SetTcpAddr(Dsn& d, std::string_view addr) {
  // "tcp()" keeps the default host and port.
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::optional<std::string_view> port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Fail(Errorf("invalid DSN: address {}: missing ']' in address", base::Quote(addr)));
    }
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Fail(Errorf("invalid DSN: address {}: unexpected text after ']'", base::Quote(addr)));
      }
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    // First and last colon differ in "::1", where host and port could not be told apart.
    if (addr.find(':') != colon) {
      return Fail(
          Errorf("invalid DSN: address {}: too many colons; write an IPv6 address in brackets", base::Quote(addr)));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  d.host = std::string(host);
  // Without a port part the default stays; "h:" has an empty one and is refused by ParsePort.
  if (port) {
    auto p = ParsePort(*port);
    if (!p) return Fail(p.error());
    d.port = *p;
  }
  return {};
}

Result<> ParseParams(Dsn& d, std::string_view text) {
  for (const std::string& part : base::Split(text, "&")) {
    // The first '=' splits, so a value may hold more of them. The key is taken as written, without
    // unescaping.
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;  // the Go driver skips a parameter without '='
    std::string key = part.substr(0, eq);
    auto value = Unescape(std::string_view(part).substr(eq + 1), true);
    if (!value) return Fail(Errorf("invalid DSN: parameter {}: {}", key, value.error()));
    // A repeated key keeps its first position and takes the last value: "b=x&a=1&b=2" gives b=2,
    // a=1.
    d.SetParam(key, std::move(*value));
  }
  return {};
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::optional<std::string> Dsn::Param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Dsn::SetParam(std::string_view key, std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(key), std::move(value));
}

void Dsn::RemoveParam(std::string_view key) {
  std::erase_if(params, [&](const auto& p) { return p.first == key; });
}

std::string Dsn::Addr() const {
  if (net == "unix") return socket;
  // SetTcpAddr stripped the brackets from an IPv6 host; without them here its colons would be
  // refused on reading.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Dsn::String() const {
  std::string out;
  // A password without a user is written as ":password@", which ParseDsn splits back into an empty
  // user and the password.
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += net + "(" + Addr() + ")/" + PathEscape(database);
  char sep = '?';
  for (const auto& [k, v] : params) {
    out += sep;
    out += k + "=" + QueryEscape(v);
    sep = '&';
  }
  return out;
}

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  // The search covers the parameters too, so a slash in a value has to be written as %2F, as
  // QueryEscape does.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail("invalid DSN: missing the slash separating the database name");
  }

  std::string_view left = text.substr(0, slash);
  std::string_view net_part = left;
  if (size_t at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      d.user = std::string(userinfo.substr(0, colon));
      d.password = std::string(userinfo.substr(colon + 1));
    } else {
      d.user = std::string(userinfo);
    }
    net_part = left.substr(at + 1);
  }

  std::string_view net = net_part;
  std::optional<std::string_view> addr;
  if (size_t open = net_part.find('('); open != std::string_view::npos) {
    if (net_part.back() != ')') {
      // A ')' followed by more text is typical of a bare slash in a parameter: in
      // "u@tcp(h:1)/d?loc=a/b" the last slash is the one in the value, which leaves
      // "tcp(h:1)/d?loc=a" as the network part.
      if (net_part.substr(open + 1).find(')') != std::string_view::npos) {
        return Fail("invalid DSN: did you forget to escape a param value?");
      }
      return Fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    net = net_part.substr(0, open);
    // Drops both parentheses: "tcp(h:1)" has size 8 and open = 3, so 8 - 3 - 2 = 3 characters,
    // "h:1", remain.
    addr = net_part.substr(open + 1, net_part.size() - open - 2);
  }

  if (net.empty() || net == "tcp") {
    d.net = "tcp";
    if (addr) {
      if (auto r = SetTcpAddr(d, *addr); !r) return Fail(r.error());
    }
  } else if (net == "unix") {
    d.net = "unix";
    // The TCP defaults are cleared so that they play no part when two socket addresses are
    // compared with ==.
    d.host.clear();
    d.port = 0;
    d.socket = addr && !addr->empty() ? std::string(*addr) : "/tmp/mysql.sock";
  } else {
    return Fail(Errorf("invalid DSN: network {} is not supported (use tcp or unix)", base::Quote(net)));
  }

  std::string_view rest = text.substr(slash + 1);
  std::string_view dbname = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    dbname = rest.substr(0, q);
    if (auto r = ParseParams(d, rest.substr(q + 1)); !r) return Fail(r.error());
  }
  auto db = Unescape(dbname, false);
  if (!db) return Fail(Errorf("invalid dbname {}: {}", base::Quote(dbname), db.error()));
  d.database = std::move(*db);
  return d;
}

}  // namespace kuv::store::sqldb
