/*
 * Turns a page's percent-encoded file name into a plain name and a file-type filter, and writes
 * bytes to a given path. SuggestFileName decodes before it cuts off folders, so encoded separators
 * are cut too. Its result suits FilterFor, which needs valid UTF-8 for the upper-casing. The write
 * is independent of both.
 */
#include "personal/core/save.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "shared/tools/files/path.h"

namespace kuv::personal {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands: in "a%2" the index
    // test fails, as 1 + 2 is not below 3. "%5C" becomes 5 * 16 + 12 = 92, a backslash.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string SuggestFileName(std::optional<std::string_view> header) {
  if (!header) return "file";
  for (char c : *header) {
    // Where char is signed, bytes from 0x80 up are negative and fall below 0x20; where it is
    // unsigned they exceed 0x7E. Raw UTF-8 is refused either way.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "file";
  }
  std::string name = desktop::LossyText(PercentDecoded(*header));
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "file";
  return trimmed;
}

std::optional<SaveFilter> FilterFor(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  // Unicode's full mapping: a letter may become several ("ß" is "SS").
  char* upper = g_utf8_strup(extension.data(), static_cast<gssize>(extension.size()));
  SaveFilter filter{std::string(upper) + " file", extension};
  g_free(upper);
  return filter;
}

std::expected<void, std::string> WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before the close, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace kuv::personal
