/*
 * Finds the DevTools endpoint of a browser on this machine and checks whether a local port answers
 * like one. ReadDevtoolsActivePort loads the file and hands its text to ParseDevtoolsActivePort,
 * which makes a WebSocket address of a port line and a path line. ProbeDevtoolsPort stands apart
 * and speaks plain HTTP over a non-blocking socket, with poll keeping its deadlines. Failures come
 * back as nothing or false, without a reason.
 */
#include "shared/browser/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/uniquefd.h"

namespace kuv::desktop::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting for ever; at 0 it only looks
// once.
int MillisLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string_view TrimAscii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes each character and checks its value as well as its bit pattern, so overlong forms,
// surrogates and values above 0x10FFFF are refused. The bytes C0 AF decode to 0x2F, which is below
// the 0x80 that two bytes must reach. Empty text is valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the character's last byte, so text cut off inside a character is
    // refused before that byte is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes; entry 0 goes unused, as ASCII has already been
    // passed over above.
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// An empty file gives an empty string, not nothing: writing no characters marks `out` as failed,
// but only `in` is checked.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::optional<BrowserEndpoint> ParseDevtoolsActivePort(std::string_view text) {
  if (!ValidUtf8(text)) return std::nullopt;
  // Takes the next line off `text`. An empty line is returned as such, while the end of the text
  // gives nothing, so "9222\n" has no second line.
  auto line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  auto first = line();
  if (!first) return std::nullopt;
  std::string_view digits = TrimAscii(*first);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint16_t port = 0;
  // Parsing into 16 bits makes from_chars report 70000 as out of range; port 0 is refused as well.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || port == 0) return std::nullopt;
  auto second = line();
  if (!second) return std::nullopt;
  std::string_view path = TrimAscii(*second);
  if (path.empty()) return std::nullopt;
  return BrowserEndpoint{.WsUrl = fmt::format("ws://127.0.0.1:{}{}", port, path), .Port = port};
}

std::optional<BrowserEndpoint> ReadDevtoolsActivePort(const std::filesystem::path& file) {
  auto text = ReadWholeFile(file);
  if (!text) return std::nullopt;
  return ParseDevtoolsActivePort(*text);
}

bool ProbeDevtoolsPort(uint16_t port) {
  constexpr auto kWithin = std::chrono::seconds(2);
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This deadline covers both connecting and sending the request.
  auto until = Clock::now() + kWithin;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{.fd = fd.Get(), .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, MillisLeft(until)) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // The socket also turns writable when the connect fails, so SO_ERROR has to tell the two
    // apart.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  std::string request =
      fmt::format("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error here, where SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        pollfd p{.fd = fd.Get(), .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, MillisLeft(until)) <= 0) return false;
        continue;
      }
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  constexpr std::string_view kMark = "webSocketDebuggerUrl";
  std::string received;
  char buffer[1024];
  // A fresh two seconds for the answer. Each poll gets only what is left, so a peer that trickles
  // bytes cannot stretch it.
  until = Clock::now() + kWithin;
  for (;;) {
    pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, MillisLeft(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return received.find(kMark) != std::string::npos;
    ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (n == 0) return received.find(kMark) != std::string::npos;
    received.append(buffer, static_cast<size_t>(n));
    // Searches all that has arrived, since the mark may be split between two reads.
    if (received.size() >= kMark.size() && received.find(kMark) != std::string::npos) return true;
    // Checked after the search: at most 8192 bytes held plus one read of 1024 makes the 9216 the
    // header promises.
    if (received.size() > 8192) return false;
  }
}

void RemoveSupervisedPid(const std::filesystem::path& profile) {
  // The error is dropped on purpose of the overload: a file that is not there or cannot be removed
  // does not throw.
  std::error_code ec;
  std::filesystem::remove(profile / "supervised.pid", ec);
}

}  // namespace kuv::desktop::browser
