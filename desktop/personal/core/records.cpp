/*
 * Keeps the record of the running gateway, probes it over loopback and turns its log into a
 * progress figure. Writing goes from port and pid to compact JSON in a private file; reading goes
 * back through a SAX handler that refuses other shapes. The functions share no state and block
 * their caller. A pid from the record is only a number: StopGateway signals it unchecked, and
 * IsGatewayProgram is what tells whether it still runs the expected file.
 */
#include "personal/core/records.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "personal/core/places.h"

namespace kuv::personal {

namespace fs = std::filesystem;

std::string FormatGatewayRecord(const GatewayRecord& r) {
  return fmt::format(R"({{"port":{},"pid":{}}})", r.port, r.pid);
}

namespace {

// Reads the record's shape without building a document: the two numbers at
// the top level, counted so that a repeated key is refused.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override {
    // At the top level a negative number still counts as a value but marks the record bad.
    if (v < 0) return Number(std::nullopt);
    return Number(static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return Number(v); }
  bool number_float(number_float_t, const string_t&) override { return Number(std::nullopt); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    if (depth_++ == 0) top_ = Top::kObject;
    return true;
  }
  bool key(string_t& k) override {
    // Only top-level keys are kept, so a "pid" inside {"other":{"pid":1}} is not taken for the
    // record's own.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_++ == 0) top_ = Top::kArray;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<GatewayRecord> Result() const {
    if (bad_) return std::nullopt;
    if (top_ == Top::kObject) {
      // Only numbers raise these counts, so {"port":"8081","pid":1} arrives with port_count_ 0 and
      // is refused.
      if (port_count_ != 1 || pid_count_ != 1) return std::nullopt;
    } else if (top_ == Top::kArray) {
      if (items_ != 2) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Checked before the casts, which would wrap: 70000 would become port 4464.
    if (port_ > std::numeric_limits<uint16_t>::max() || pid_ > std::numeric_limits<uint32_t>::max()) {
      return std::nullopt;
    }
    return GatewayRecord{static_cast<uint16_t>(port_), static_cast<uint32_t>(pid_)};
  }

 private:
  enum class Top { kNone, kObject, kArray };

  bool Scalar() {
    // A bare value such as 8081 arrives at depth 0; returning false stops the parser.
    if (depth_ == 0) return false;
    if (depth_ == 1 && top_ == Top::kArray) bad_ = true;
    return true;
  }
  // `v` is empty for a negative or fractional number. Numbers below the top level are passed over.
  bool Number(std::optional<uint64_t> v) {
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    if (top_ == Top::kArray) {
      if (!v) bad_ = true;
      // In the array form position decides: [8081, 12] gives port 8081 and pid 12. A third number
      // only raises items_, which Result refuses.
      if (items_ == 0 && v) port_ = *v;
      if (items_ == 1 && v) pid_ = *v;
      ++items_;
      return true;
    }
    if (key_ == "port") {
      ++port_count_;
      if (!v)
        bad_ = true;
      else
        port_ = *v;
    } else if (key_ == "pid") {
      ++pid_count_;
      if (!v)
        bad_ = true;
      else
        pid_ = *v;
    }
    return true;
  }

  int depth_ = 0;
  Top top_ = Top::kNone;
  std::string key_;
  bool bad_ = false;
  int items_ = 0;
  int port_count_ = 0;
  int pid_count_ = 0;
  uint64_t port_ = 0;
  uint64_t pid_ = 0;
};

}  // namespace

std::optional<GatewayRecord> ParseGatewayRecord(std::string_view text) {
  RecordReader reader;
  bool ok = false;
  try {
    // The last argument demands the end of the text after the value, so {...}{} fails.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return reader.Result();
}

// An unreadable file and a malformed record look the same to the caller: no record.
std::optional<GatewayRecord> ReadGatewayRecord(const fs::path& data) {
  auto text = ReadText(data / "gateway.json");
  if (!text) return std::nullopt;
  return ParseGatewayRecord(*text);
}

std::expected<void, std::string> WriteGatewayRecord(const fs::path& data, uint32_t pid, uint16_t port) {
  // The record's fields are port first, the reverse of this function's parameters.
  auto r = WritePrivateFile(data / "gateway.json", FormatGatewayRecord({port, pid}));
  if (!r) return std::unexpected(fmt::format("cannot record the gateway: {}", r.error()));
  return {};
}

void StopGateway(uint32_t pid) {
  // kill gives special meaning to numbers that are not a single process: 0 is the caller's own
  // group and negative values are groups or everyone. 4294967295 would turn into -1 in the cast,
  // and 1 is init.
  if (pid < 2 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return;
  // A gateway that has ended already is what was wanted.
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

bool IsGatewayProgram(uint32_t pid, const fs::path& kuv) {
  if (pid < 2) return false;
  struct stat running {};
  struct stat want {};
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  if (::stat(exe.c_str(), &running) != 0 || ::stat(kuv.c_str(), &want) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  if (running.st_dev != want.st_dev || running.st_ino != want.st_ino) return false;
  // A program whose file was replaced keeps the old inode; /proc then names
  // it "(deleted)", which is not this bundle's program any more.
  std::error_code ec;
  fs::path target = fs::read_symlink(exe, ec);
  return !ec && !target.string().ends_with(" (deleted)");
}

// Decodes each sequence to its code point, because the bit patterns alone would let overlong forms
// and surrogates through.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n. For "\xe2\x82" that is 0 + 2, not below the size
    // 2, so the cut sequence is refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b[i + k] & 0x3Fu);
    }
    // Refuses values that a shorter form could hold (c0 af gives 0x2F), values past 0x10FFFF and
    // the surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool HealthyReply(std::string_view reply) {
  if (!ValidUtf8(reply)) return false;
  return reply.size() >= 7 && reply.starts_with("HTTP/1.") && reply.find(" 200") != std::string_view::npos &&
         reply.find("\"status\"") != std::string_view::npos;
}

namespace {

// Returns a connected, blocking socket that the caller must close, or -1. It starts non-blocking
// so that poll can bound the wait.
int ConnectWithin(uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    // POLLOUT reports the end of the attempt, failed or not; SO_ERROR tells which.
    int err = 0;
    socklen_t len = sizeof err;
    if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking, since a non-blocking recv would return at once instead of waiting for the
  // reply.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ProbeHealth(uint16_t port, ProbeLimits limits) {
  int fd = ConnectWithin(port, limits.connect);
  if (fd < 0) return false;
  // Split into seconds and microseconds: 2000 ms gives 2 and 0, 300 ms gives 0 and 300000. The
  // limit holds for each recv anew, and zero would mean no limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limits.read.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limits.read.count() % 1000) * 1000);
  // Without its time limit a silent listener would hold the probe forever.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd);
    return false;
  }
  std::string_view request = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a plain send would raise SIGPIPE and
    // could end the program.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    // The reply is complete when the peer closes. A timeout before that is an error above, even if
    // some bytes have come.
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return HealthyReply(reply);
}

namespace {

// Counts matches that do not overlap. `needle` must not be empty, or the search would never
// advance.
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

Progress ProgressOfLog(const std::optional<std::string>& log, const std::optional<std::string>& count) {
  if (!log) return {5, "Starting the database"};
  // Tested first, because a log that reached this line can still hold the migration lines matched
  // below.
  if (log->find("http server listening") != std::string::npos) return {100, "Ready"};
  size_t n = Count(*log, "OK   ");
  if (n > 0) {
    uint64_t total = 0;
    if (count) {
      std::string_view t = TrimSpace(*count);
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), total);
      // Digits must fill the trimmed text; "many" or an overflowing number counts as no total.
      if (ec != std::errc() || end != t.data() + t.size()) total = 0;
    }
    // Without a usable total, what is done so far stands for all, which also avoids dividing by
    // zero.
    if (total == 0) total = n;
    // Migrations span 15 to 85 percent: 54 of 108 gives 0.5 * 70 + 15 = 50. The cap holds 216 of
    // 108 at 85, though the text shows both numbers as they are.
    float share = static_cast<float>(std::min<uint64_t>(n, total)) / static_cast<float>(total);
    float percent = std::clamp(share * 70.0f + 15.0f, 0.0f, 255.0f);
    return {static_cast<uint8_t>(percent), fmt::format("Preparing the database ({} of {})", n, total)};
  }
  if (log->find("migrat") != std::string::npos) return {12, "Preparing the database"};
  return {8, "Starting the database"};
}

// Reads both files whole on each call; a missing one becomes an empty optional, which
// ProgressOfLog has an answer for.
Progress WatchGatewayLog(const fs::path& data, const fs::path& resources) {
  std::optional<std::string> log;
  if (auto t = ReadText(data / "run" / "gateway.log")) log = std::move(*t);
  std::optional<std::string> count;
  if (auto t = ReadText(resources / "migrations.count")) count = std::move(*t);
  return ProgressOfLog(log, count);
}

}  // namespace kuv::personal
