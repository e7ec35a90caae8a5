/*
 * Reads files for the tools in two ways. For text, RunReadFile streams the file through
 * ScanTextFile, where AppendLossy makes UTF-8 of each piece, Sha256 hashes it and LineScanner
 * keeps the wanted lines. For bytes and pictures, ReadWholeFile answers the contents in base64
 * within the caller's limit. A text read is then noted by conversation and RegistryKey in a
 * process-wide registry behind a mutex, where WasRead looks it up. Refusals travel as ToolResult
 * values, built by shared helpers so that both ways word them alike.
 */
#include "shared/tools/files/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "shared/shell/services.h"
#include "shared/tools/mod/args.h"

namespace kuv::desktop {

namespace {

// A zero byte among this many leading bytes marks a file as not text; one further on does not.
constexpr size_t kTextWindow = 8192;
constexpr uint64_t kDefaultLines = 2000;
constexpr size_t kContentCap = 262144;
// Together these two bound the registry to 64 * 512 = 32768 paths.
constexpr size_t kConversations = 64;
constexpr size_t kPathsPerConversation = 512;
constexpr size_t kChunk = 65536;

// A running digest: Add as often as needed, then Hex once. Hex finalizes the context, which takes
// no more data afterwards.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string Shown(const fs::path& path) { return LossyText(path.native()); }

ToolResult CouldNotRead(const fs::path& path, int err) {
  return ToolResult::Failed(fmt::format("{} could not be read: {}", Shown(path), OsError(err)));
}

ToolResult NotAFile(const fs::path& path) {
  return ToolResult::BadArguments(fmt::format("{} is not a file on this computer", Shown(path)));
}

ToolResult NotText(const fs::path& path) {
  return ToolResult::Denied(
      fmt::format("{} is not a text file, so there is nothing here to read as text", Shown(path)));
}

// Opens the file for reading, links followed, or gives the answer to give.
std::expected<base::UniqueFd, ToolResult> OpenForReading(const fs::path& path) {
  // A folder can be opened this way too; it is refused later, when the first read fails with
  // EISDIR.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the answer could overwrite errno. A missing file is treated as
    // the argument's fault, other errors as a failed read.
    int err = errno;
    return std::unexpected(err == ENOENT ? NotAFile(path) : CouldNotRead(path, err));
  }
  return base::UniqueFd(fd);
}

// Reads up to `n` bytes; 0 at the end, -1 with errno on failure.
ssize_t ReadSome(int fd, char* buffer, size_t n) {
  while (true) {
    ssize_t got = ::read(fd, buffer, n);
    // A signal that interrupts the read before data arrives is not an error, so the read is tried
    // again.
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Mu guards Seen. The map is ordered by conversation number, and RememberRead relies on that order
// when it picks the one to drop.
struct Registry {
  std::mutex Mu;
  std::map<int64_t, std::set<fs::path>> Seen;
};

Registry& Reads() {
  // Created on first use and not destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static auto* registry = new Registry();
  return *registry;
}

// The selected lines of a text file, read piece by piece: its hash, line
// count and the range's text stay all that is kept.
struct TextScan {
  std::string Content;  // at most kContentCap + 1 bytes
  // True when Content was shortened to the cap; the answer then says there is more even if the
  // range reached the last line.
  bool Cut = false;
  uint64_t Lines = 0;
  std::string Hash;
};

// Takes text one character at a time, so a line or a "\r\n" pair may be split between two Add
// calls. Line numbers start at 1 and lines_ counts finished lines, so the current line is lines_ +
// 1. Selected lines are joined by a "\n" in front of each but the first, which leaves no line end
// after the last.
class LineScanner {
 public:
  // The last line is included: from 3 with count 2 selects 3 and 4. A sum that would overflow is
  // held at UINT64_MAX and so selects to the end. Callers pass a from of at least 1.
  LineScanner(uint64_t from, uint64_t count)
      : from_(from), last_(count > UINT64_MAX - from ? UINT64_MAX : from + count - 1) {}

  void Add(std::string_view text) {
    for (char c : text) {
      if (c == '\n') {
        // A "\r" held back just before "\n" is part of the line end and is dropped.
        pending_cr_ = false;
        EndLine();
        continue;
      }
      // The held "\r" turned out not to belong to a line end, as in "a\rb", so it is content and
      // goes out before the current character.
      if (pending_cr_) {
        Emit('\r');
        pending_cr_ = false;
      }
      if (c == '\r') {
        pending_cr_ = true;
      } else {
        Emit(c);
      }
    }
  }

  void Finish(TextScan& out) {
    // To be called once, after the last Add. A "\r" at the very end has no "\n" to belong to and
    // is content.
    if (pending_cr_) Emit('\r');
    // Text without a final "\n" still has a line open. After a final "\n" none is open, so "a\n"
    // counts as one line and not two.
    if (open_) EndLine();
    out.Lines = lines_;
    // Append lets in one byte beyond the cap, and that byte tells a cut content from one that just
    // fits.
    out.Cut = content_.size() > kContentCap;
    if (out.Cut) {
      // The byte at the cap is the first to go. While it is a UTF-8 continuation byte the cut
      // moves back to the lead byte, so a two-byte character at offsets 262143 and 262144 leaves
      // 262143 bytes.
      size_t at = kContentCap;
      while (at > 0 && (static_cast<unsigned char>(content_[at]) & 0xC0) == 0x80) --at;
      content_.resize(at);
    }
    out.Content = std::move(content_);
  }

 private:
  bool Selected() const { return lines_ + 1 >= from_ && lines_ + 1 <= last_; }
  void Emit(char c) {
    if (!open_) {
      open_ = true;
      if (Selected() && lines_ + 1 > from_) Append('\n');
    }
    if (Selected()) Append(c);
  }
  void EndLine() {
    if (!open_ && Selected() && lines_ + 1 > from_) Append('\n');
    open_ = false;
    ++lines_;
  }
  void Append(char c) {
    if (content_.size() <= kContentCap) content_ += c;
  }

  uint64_t from_;
  uint64_t last_;
  uint64_t lines_ = 0;
  bool open_ = false;
  bool pending_cr_ = false;
  std::string content_;
};

std::expected<TextScan, ToolResult> ScanTextFile(const fs::path& path, uint64_t from, uint64_t count) {
  auto fd = OpenForReading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Sha256 hash;
  LineScanner lines(from, count);
  std::string raw;
  std::string text;
  std::vector<char> chunk(kChunk);
  uint64_t offset = 0;
  while (true) {
    ssize_t got = ReadSome(fd->Get(), chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(CouldNotRead(path, errno));
    std::string_view piece(chunk.data(), static_cast<size_t>(got));
    // Reads may come back short, so each piece is clipped to what is left of the window rather
    // than testing the first piece alone.
    if (offset < kTextWindow) {
      auto window = piece.substr(0, static_cast<size_t>(kTextWindow - offset));
      if (window.find('\0') != std::string_view::npos) return std::unexpected(NotText(path));
    }
    offset += static_cast<uint64_t>(got);
    raw.append(piece);
    text.clear();
    // What stays in raw is the start of a cut character. The round that reads 0 bytes passes final
    // as true, so a sequence cut off by the end of the file becomes U+FFFD; the loop may therefore
    // end only after this step.
    raw.erase(0, AppendLossy(text, raw, got == 0));
    // The hash covers the converted text of the whole file, not the raw bytes or the range, so it
    // equals TextHash of what ReadTextFile gives for the same contents.
    hash.Add(text);
    lines.Add(text);
    if (got == 0) break;
  }
  TextScan out;
  lines.Finish(out);
  out.Hash = hash.Hex().substr(0, 16);
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash.Hex();
}

std::string TextHash(std::string_view text) { return Sha256Hex(text).substr(0, 16); }

std::string OsError(int err) { return fmt::format("{} (os error {})", base::ErrnoText(err), err); }

std::expected<std::string, ToolResult> ReadTextFile(const fs::path& path, bool* valid) {
  auto fd = OpenForReading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string raw;
  std::vector<char> chunk(kChunk);
  while (true) {
    ssize_t got = ReadSome(fd->Get(), chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(CouldNotRead(path, errno));
    if (got == 0) break;
    raw.append(chunk.data(), static_cast<size_t>(got));
  }
  if (std::string_view(raw).substr(0, kTextWindow).find('\0') != std::string_view::npos) {
    return std::unexpected(NotText(path));
  }
  // When this is false the answer differs from the file's bytes: a lone FF comes back as EF BF BD.
  bool utf8 = base::ValidUTF8(raw);
  if (valid != nullptr) *valid = utf8;
  if (utf8) return raw;
  return LossyText(raw);
}

// The canonical form gives a link and its target one key. It needs an existing file, so a missing
// one falls back to the lexical form: /no/such//./x becomes /no/such/x.
fs::path RegistryKey(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  return path.lexically_normal();
}

void RememberRead(int64_t conversation, const fs::path& key) {
  // RunReadFile holds 0 when no conversation was given, so such reads leave no record.
  if (conversation == 0) return;
  auto& r = Reads();
  std::lock_guard lock(r.Mu);
  // Room is made by dropping the lowest number, not the one used longest ago. A conversation
  // already held pushes nothing out.
  if (r.Seen.size() >= kConversations && !r.Seen.contains(conversation)) r.Seen.erase(r.Seen.begin());
  auto& set = r.Seen[conversation];
  // The whole set is emptied at the limit: after 512 paths the next new one is remembered alone,
  // and the earlier files count as unread again.
  if (set.size() >= kPathsPerConversation) set.clear();
  set.insert(key);
}

bool WasRead(int64_t conversation, const fs::path& key) {
  auto& r = Reads();
  std::lock_guard lock(r.Mu);
  auto it = r.Seen.find(conversation);
  return it != r.Seen.end() && it->second.contains(key);
}

std::string DescribeTooLarge(std::string_view path, uint64_t size, uint64_t most) {
  // The limit is divided as a whole number while the size keeps one decimal, so 2621440 bytes
  // against 2621439 reads as 2.5 MB and at most 2 MB.
  return fmt::format("{} is {:.1f} MB, and a file read this way can be at most {} MB", path,
                     static_cast<double>(size) / 1048576.0, most / 1048576);
}

ToolResult ReadWholeFile(const fs::path& path, uint64_t most, bool check) {
  // An absent argument leaves 0, which would refuse any file that is not empty with a misleading
  // size message.
  if (most == 0) return ToolResult::BadArguments("the gateway did not say how large a file may be (most)");
  struct stat st {};
  // Links are followed, so kind and size are those of the target. Measuring first refuses a large
  // file before it is opened.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? NotAFile(path) : CouldNotRead(path, errno);
  if (S_ISDIR(st.st_mode)) return ToolResult::BadArguments(fmt::format("{} is a folder, not a file", Shown(path)));
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > most) return ToolResult::Denied(DescribeTooLarge(Shown(path), size, most));
  // The last element is empty after a trailing "/", and "." or ".." says nothing about the file,
  // so the whole path serves as the name.
  auto last = path.filename();
  std::string name = last.empty() || last == "." || last == ".." ? Shown(path) : Shown(last);
  if (check) return ToolResult::Success({{"name", name}, {"size_bytes", size}});
  auto fd = OpenForReading(path);
  if (!fd) return std::move(fd.error());
  std::string bytes;
  std::vector<char> chunk(kChunk);
  while (true) {
    ssize_t got = ReadSome(fd->Get(), chunk.data(), chunk.size());
    if (got < 0) return CouldNotRead(path, errno);
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(got));
    // The limit is tested during the read too, so memory holds at most one chunk beyond it.
    if (bytes.size() > most) {
      // The file grew since it was measured; tell its size now.
      struct stat now {};
      uint64_t grown = ::fstat(fd->Get(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : bytes.size();
      // If the file has shrunk again by now, the bytes already read keep the size in the message
      // above the limit.
      return ToolResult::Denied(DescribeTooLarge(Shown(path), std::max<uint64_t>(grown, bytes.size()), most));
    }
  }
  return ToolResult::Success({{"data", base::Base64Encode(bytes)}, {"name", name}, {"size_bytes", bytes.size()}});
}

ToolResult RunReadFile(const nlohmann::json& args) {
  std::string path;
  uint64_t offset = 0;
  uint64_t limit = 0;
  int64_t conversation = 0;
  int64_t workspace = 0;
  bool bytes = false;
  bool check = false;
  uint64_t most = 0;
  // The order of the names counts, because arguments may also come as an array: ["ten.txt", 3, 1,
  // 0, 7] gives path, offset, limit, conversation and workspace.
  ArgReader reader(args, {"path", "offset", "limit", "conversation", "workspace", "bytes", "check", "most"}, true);
  reader.Text("path", path, true);
  reader.Unsigned("offset", offset);
  reader.Unsigned("limit", limit);
  reader.Signed("conversation", conversation);
  reader.Signed("workspace", workspace);
  reader.Bool("bytes", bytes);
  reader.Bool("check", check);
  reader.Unsigned("most", most);
  if (auto refusal = reader.Refusal()) return *refusal;
  auto resolved = ResolveFileArgument(path, workspace);
  if (!resolved) return std::move(resolved.error());
  // Returns before RememberRead, so a read in this mode does not mark the file as seen.
  if (bytes) return ReadWholeFile(*resolved, most, check);
  auto base = WorkspaceFolder(workspace);
  uint64_t from = offset == 0 ? 1 : offset;
  uint64_t count = limit == 0 ? kDefaultLines : limit;
  auto scan = ScanTextFile(*resolved, from, count);
  if (!scan) return std::move(scan.error());
  // Noted before the offset is judged, so a read past the last line still counts as seen. A scan
  // that failed has already returned and leaves no record.
  RememberRead(conversation, RegistryKey(*resolved));
  uint64_t n = scan->Lines;
  // An empty file is left out of this refusal and answers empty content at the offset asked for.
  if (n > 0 && from > n) {
    return ToolResult::BadArguments(fmt::format("that file has {} lines, so there is nothing at line {}", n, from));
  }
  // With 10 lines, from 9 and count 5, taken is min(5, 2) = 2 and to is 10. The refusal above
  // keeps from within n, so the subtraction cannot wrap.
  uint64_t taken = n == 0 ? 0 : std::min(count, n - from + 1);
  uint64_t to = taken == 0 ? from : from + taken - 1;
  // to_line comes from the range and not from the content, so after a cut it can name a line whose
  // text is absent; more is true in that case.
  return ToolResult::Success({{"content", std::move(scan->Content)},
                              {"from_line", from},
                              {"hash", scan->Hash},
                              {"more", scan->Cut || to < n},
                              {"path", ShownPath(*resolved, base)},
                              {"to_line", to},
                              {"total_lines", n}});
}

ToolResult RunReadImage(const nlohmann::json& args) {
  static const std::set<std::string, std::less<>> kPictures = {"png", "jpg", "jpeg", "gif", "webp", "heic"};
  std::string path;
  bool check = false;
  uint64_t most = 0;
  int64_t workspace = 0;
  ArgReader reader(args, {"path", "check", "most", "workspace"}, true);
  reader.Text("path", path, true);
  reader.Bool("check", check);
  reader.Unsigned("most", most);
  reader.Signed("workspace", workspace);
  if (auto refusal = reader.Refusal()) return *refusal;
  // The data folder is tested after the extension here, so a name that is no picture gets
  // bad_arguments wherever it lies.
  auto resolved = ResolveToolPath(path, workspace);
  if (!resolved) return ToolResult::BadArguments(resolved.error().Message());
  std::string name = resolved->filename().native();
  auto dot = name.rfind('.');
  std::string extension;
  // A dot at the start makes a dot name and no extension, so ".png" is refused. The last dot
  // counts: "a.png.zip" gives "zip", and "pic.PNG" gives "png". The contents are not looked at.
  if (name != ".." && dot != std::string::npos && dot > 0)
    extension = base::AsciiLower(LossyText(name.substr(dot + 1)));
  if (!kPictures.contains(extension)) {
    return ToolResult::BadArguments(
        fmt::format("{} is not a picture: PNG, JPG, GIF, WebP and HEIC files are read", Shown(*resolved)));
  }
  if (auto refusal = RefuseOwnData(*resolved)) return *refusal;
  return ReadWholeFile(*resolved, most, check);
}

}  // namespace kuv::desktop
