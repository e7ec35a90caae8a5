/*
 * Replaces files on disk and carries out the write and edit tools on top of that. Both tools parse
 * their arguments, resolve the path, check the expected hash, and hand the new bytes to
 * ReplaceFileContent, which prefers a synced temporary renamed over the target and writes in place
 * where a rename would not do. An edit first builds the whole new text in memory, by searched text
 * or by line range, so a refused edit writes nothing. The two tools share the record of what a
 * conversation has read: a write consults it before overwriting, and an edit adds to it.
 */
#include "shared/tools/files/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uniquefd.h"
#include "shared/shell/services.h"
#include "shared/tools/files/read.h"
#include "shared/tools/mod/args.h"

namespace kuv::desktop {

namespace {

// Counted in bytes, not characters; content of exactly this size still passes, one byte more is
// refused.
constexpr size_t kMostContent = 4194304;

// write may take only part of the bytes, so each round drops what was taken and offers the rest; a
// call interrupted by a signal is simply repeated. The error is errno, read before anything else
// can change it.
std::expected<void, int> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Keeps the same inode, and with it the owner, the mode and every hard link. The file is emptied
// on opening, before the first new byte, which is why ReplaceFileContent turns to this only where
// a renamed temporary cannot serve. The 0666 matters only when the file has to be created.
std::expected<void, int> WriteInPlace(const fs::path& path, std::string_view content) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return std::unexpected(errno);
  return WriteAll(fd.Get(), content);
}

// The file a path writes to: the end of its chain of links, else the path.
fs::path LinkTarget(const fs::path& path) {
  fs::path at = path;
  // The bound ends the walk on links that point at each other; it then returns the link it has
  // reached. A target that does not exist also ends the walk, and is the file that will be
  // created.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(at, ec)) return at;
    auto next = fs::read_symlink(at, ec);
    if (ec) return at;
    // A relative link counts from the folder that holds it, not from the working directory:
    // /w/alias.txt pointing to "real.txt" gives /w/real.txt.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

// For "a.txt" this gives ".a.txt.kuv-" and 16 hex digits. The generator is seeded once per thread,
// so threads need no lock; a name that is already taken is dealt with by the caller's O_EXCL.
std::string TemporaryName(const fs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.kuv-{:016x}", target.filename().native(), random());
}

// A rename is an entry in the folder, so the folder itself is synced to make it last through a
// crash. Errors are passed over because the new content is already in place by then. An empty path
// is the parent of a bare file name, hence ".".
void SyncFolder(const fs::path& folder) {
  base::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) ::fsync(fd.Get());
}

}  // namespace

std::expected<void, int> ReplaceFileContent(const fs::path& path, std::string_view content) {
  fs::path target = LinkTarget(path);
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  // A rename would put a regular file where a device or pipe stood, and would leave the other hard
  // links on the old inode with the old bytes.
  if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return WriteInPlace(target, content);
  fs::path folder = target.parent_path();
  fs::path temporary;
  base::UniqueFd fd;
  // The temporary lies in the target's own folder because rename cannot cross file systems. Only a
  // name already taken is worth another try; any other error would come back each time, so it ends
  // the loop.
  for (int attempt = 0; attempt < 16 && fd.Get() < 0; ++attempt) {
    temporary = folder / TemporaryName(target);
    // A new file gets 0666 less the creation mask, as an ordinary write would.
    fd = base::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666));
    if (fd.Get() < 0 && errno != EEXIST) break;
  }
  if (fd.Get() < 0) {
    // A folder where no new file can be made may still let the file itself
    // be written.
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) return WriteInPlace(target, content);
    return std::unexpected(errno);
  }
  // The error comes in as a value, taken before unlink runs, since unlink may set errno itself.
  auto fail = [&](int err) -> std::expected<void, int> {
    ::unlink(temporary.c_str());
    return std::unexpected(err);
  };
  if (exists) {
    // The temporary was opened with 0600, so nobody else can open it before the old mode is
    // copied. The mask drops the file type bits and keeps the permissions: 0100751 becomes 0751.
    if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) return fail(errno);
    struct stat made {};
    if (::fstat(fd.Get(), &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
      // Another owner cannot be kept by a new file: write the old one.
      ::unlink(temporary.c_str());
      return WriteInPlace(target, content);
    }
  }
  if (auto written = WriteAll(fd.Get(), content); !written) return fail(written.error());
  // The bytes must reach the disk before the name points at them; renamed first, a crash could
  // leave the name on an empty or partial file.
  if (::fsync(fd.Get()) != 0) return fail(errno);
  fd = base::UniqueFd();
  // Rename swaps the name in one step, so another process opening the file finds either the old
  // content or the new, never a mixture.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  SyncFolder(folder);
  return {};
}

// Drops the "\r" of each "\r\n" and then writes every "\n" in the wanted form, so pairs already
// there are not doubled: "a\r\nb\n" becomes "a\r\nb\r\n" for Windows and "a\nb\n" otherwise. A
// "\r" with no "\n" after it is kept.
std::string ToFileEndings(std::string_view text, bool windows) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && windows) out += '\r';
    out += text[i];
  }
  return out;
}

// A last line without a line feed still counts: "a\nb" and "a\nb\n" are both 2, and empty text is
// 0.
uint64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

// True when at least half the line feeds have a "\r" before them. Two pairs among five feeds give
// 4 >= 5, so false; one among two gives 2 >= 2, so true. Text without line feeds is not Windows.
bool WindowsEndings(std::string_view text) {
  uint64_t pairs = 0;
  uint64_t feeds = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++feeds;
    if (i > 0 && text[i - 1] == '\r') ++pairs;
  }
  return pairs > 0 && 2 * pairs >= feeds;
}

namespace {

// Counts without overlap, "aa" in "aaa" being 1, and steps just as ApplyReplacement does, so the
// count equals the replacements made with all. The text to find must not be empty, or the search
// would never move on; RunEditFile refuses that beforehand.
uint64_t Occurrences(std::string_view text, std::string_view find) {
  uint64_t n = 0;
  for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++n;
  return n;
}

base::Result<Edited> ApplyReplacement(std::string_view text, std::string_view find, std::string_view replacement,
                                      uint64_t count, bool all, bool windows) {
  if (count >= 2 && !all) {
    return base::Fail(base::Errorf(
        "that text appears {} times. Include enough of the lines around it to name one, set all to replace every "
        "occurrence, or use start_line and end_line",
        count));
  }
  std::string with = ToFileEndings(replacement, windows);
  Edited out;
  out.Replaced = count;
  size_t from = 0;
  // Copies the gap before each match, then the replacement. In "x y x" with "z" for "x", the first
  // round adds "z" and the second " y z"; what follows the last match is added after the loop.
  for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, from)) {
    out.Text.append(text.substr(from, at - from));
    out.Text += with;
    from = at + find.size();
    if (!all) break;
  }
  out.Text.append(text.substr(from));
  return out;
}

}  // namespace

// Tries the exact bytes first, which leaves all line endings outside the match alone. Only if that
// finds nothing are text, find and replacement folded to "\n" and searched again, so "a\nb" can
// match "a\r\nb"; the whole result then gets one kind of ending.
base::Result<Edited> ReplaceText(std::string_view text, std::string_view find, std::string_view replace, bool all,
                                 bool windows) {
  if (find == replace) return base::Fail(base::Errorf("find and replace are the same text, so there is nothing to do"));
  if (uint64_t n = Occurrences(text, find); n > 0) return ApplyReplacement(text, find, replace, n, all, windows);
  std::string folded = ToFileEndings(text, false);
  std::string folded_find = ToFileEndings(find, false);
  uint64_t n = folded_find.empty() ? 0 : Occurrences(folded, folded_find);
  if (n == 0) {
    return base::Fail(
        base::Errorf("that text is not there. Read the file and copy the lines exactly, spaces included{}",
                     windows ? " (this file's lines end the Windows way, which is handled for you)" : ""));
  }
  auto edited = ApplyReplacement(folded, folded_find, ToFileEndings(replace, false), n, all, false);
  if (!edited) return edited;
  edited->Text = ToFileEndings(edited->Text, windows);
  return edited;
}

// Lines count from 1 and both ends are included; an end of 0 means the start line alone, and one
// past the file is cut to its last line. The start must be at least 1, since start - 1 lines are
// kept before it.
base::Result<Edited> ReplaceLines(std::string_view text, uint64_t start, uint64_t end, std::string_view replace,
                                  bool windows) {
  auto pieces = base::Split(ToFileEndings(text, false), "\n");
  auto total = static_cast<uint64_t>(pieces.size());
  // Text ending in "\n" splits into a last empty piece, which is not a line: "a\nb\nc\n" has four
  // pieces but three lines. The piece stays in the list, so joining gives the final line feed
  // back.
  if (!pieces.empty() && pieces.back().empty()) --total;
  uint64_t last = end == 0 ? start : end;
  if (total < start) return base::Fail(base::Errorf("that file has {} lines, so there is no line {}", total, start));
  if (last < start) return base::Fail(base::Errorf("end_line {} is before start_line {}", last, start));
  last = std::min(total, last);
  std::vector<std::string> out(pieces.begin(), pieces.begin() + static_cast<ptrdiff_t>(start - 1));
  // An empty replacement adds no piece, so the lines vanish instead of leaving a blank one. A
  // replacement "x\n" splits into "x" and "", which does leave a blank line after it.
  if (!replace.empty()) {
    for (auto& piece : base::Split(ToFileEndings(replace, false), "\n")) out.push_back(std::move(piece));
  }
  out.insert(out.end(), pieces.begin() + static_cast<ptrdiff_t>(last), pieces.end());
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return Edited{.Text = ToFileEndings(joined, windows), .Replaced = last - start + 1};
}

ToolResult RunWriteFile(const nlohmann::json& args) {
  std::string path;
  std::string content;
  std::string expect_hash;
  int64_t conversation = 0;
  int64_t workspace = 0;
  ArgReader reader(args, {"path", "content", "expect_hash", "conversation", "workspace"}, true);
  reader.Text("path", path, true);
  reader.Text("content", content, true);
  reader.Text("expect_hash", expect_hash);
  reader.Signed("conversation", conversation);
  reader.Signed("workspace", workspace);
  if (auto refusal = reader.Refusal()) return *refusal;
  if (content.size() > kMostContent) {
    return ToolResult::BadArguments(fmt::format("that is {} bytes, and one call writes at most {}. Write it in parts.",
                                                content.size(), kMostContent));
  }
  auto resolved = ResolveFileArgument(path, workspace);
  if (!resolved) return std::move(resolved.error());
  auto base = WorkspaceFolder(workspace);
  std::string shown = ShownPath(*resolved, base);
  bool created_folder = false;
  fs::path parent = resolved->parent_path();
  std::error_code ec;
  // Making folders before the guards below is harmless to them: where the parent was missing there
  // is no file for them to protect. If the parent is a regular file, create_directories fails and
  // its error is the answer.
  if (resolved->has_filename() && !parent.empty() && !fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) {
      return ToolResult::Failed(
          fmt::format("{} could not be made: {}", LossyText(parent.native()), OsError(ec.value())));
    }
    created_folder = true;
  }
  bool exists = fs::exists(*resolved, ec);
  if (exists) {
    if (!expect_hash.empty()) {
      auto text = ReadTextFile(*resolved);
      if (!text) return std::move(text.error());
      if (auto now = TextHash(*text); now != expect_hash) {
        return ToolResult::BadArguments(fmt::format(
            "{} has changed since it was read (it was {}, it is now {}). Read it again, so that what somebody "
            "else did to it is not written over.",
            shown, expect_hash, now));
      }
    }
    // Applies even when the hash matched. Writing does not itself mark a file as read, so a second
    // write in the same conversation is refused until a read or an edit; conversation 0, the
    // default, skips the rule.
    if (conversation != 0 && !WasRead(conversation, RegistryKey(*resolved))) {
      return ToolResult::BadArguments(fmt::format(
          "{} already exists and has not been read in this conversation. Read it first, so that what is in it is "
          "not lost; use edit_file to change part of it, or write it again once you have seen it.",
          shown));
    }
  }
  if (auto written = ReplaceFileContent(*resolved, content); !written) {
    return ToolResult::Failed(fmt::format("{} could not be written: {}", shown, OsError(written.error())));
  }
  return ToolResult::Success({{"bytes", content.size()},
                              {"created", !exists},
                              {"created_folder", created_folder},
                              {"hash", TextHash(content)},
                              {"path", shown}});
}

ToolResult RunEditFile(const nlohmann::json& args) {
  std::string path;
  std::string find;
  std::string replace;
  bool all = false;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  std::string expect_hash;
  int64_t conversation = 0;
  int64_t workspace = 0;
  ArgReader reader(
      args, {"path", "find", "replace", "all", "start_line", "end_line", "expect_hash", "conversation", "workspace"},
      true);
  reader.Text("path", path, true);
  reader.Text("find", find);
  reader.Text("replace", replace);
  reader.Bool("all", all);
  reader.Unsigned("start_line", start_line);
  reader.Unsigned("end_line", end_line);
  reader.Text("expect_hash", expect_hash);
  reader.Signed("conversation", conversation);
  reader.Signed("workspace", workspace);
  if (auto refusal = reader.Refusal()) return *refusal;
  if (start_line != 0 && !find.empty()) {
    return ToolResult::BadArguments(
        "give a line range or text to find, not both: they are two ways of saying which part to change");
  }
  // A start_line of 0 stands for not given, so an end_line alone names no part to change.
  if (start_line == 0 && find.empty()) {
    return ToolResult::BadArguments(
        "give the exact text to replace in find, or a line range in start_line and end_line");
  }
  auto resolved = ResolveFileArgument(path, workspace);
  if (!resolved) return std::move(resolved.error());
  auto base = WorkspaceFolder(workspace);
  std::string shown = ShownPath(*resolved, base);
  bool valid = true;
  auto text = ReadTextFile(*resolved, &valid);
  if (!text) return std::move(text.error());
  // The text has U+FFFD for bytes that are not UTF-8; writing it back would
  // change bytes far from the edit.
  if (!valid) {
    return ToolResult::Denied(
        fmt::format("{} is not valid UTF-8 text, so editing it would change bytes outside the part edited", shown));
  }
  std::string hash = TextHash(*text);
  if (!expect_hash.empty() && expect_hash != hash) {
    return ToolResult::BadArguments(fmt::format(
        "{} has changed since it was read (it was {}, it is now {}). Read it again and write the edit against what "
        "is in it now.",
        shown, expect_hash, hash));
  }
  // Noted before the edit is tried, so an edit refused from here on still counts as having seen
  // the file.
  RememberRead(conversation, RegistryKey(*resolved));
  bool windows = WindowsEndings(*text);
  base::Result<Edited> edited = start_line != 0 ? ReplaceLines(*text, start_line, end_line, replace, windows)
                                                : ReplaceText(*text, find, replace, all, windows);
  // Messages about text to find are worded to be followed by the file's name; those about line
  // ranges are complete as they are.
  if (!edited) {
    if (start_line != 0) return ToolResult::BadArguments(edited.error().Message());
    return ToolResult::BadArguments(fmt::format("{} in {}", edited.error().Message(), shown));
  }
  // Compared after line endings are restored, on the exact text that would be written.
  if (edited->Text == *text) {
    return ToolResult::BadArguments("that change would leave the file exactly as it is, so nothing was written");
  }
  if (auto written = ReplaceFileContent(*resolved, edited->Text); !written) {
    return ToolResult::Failed(fmt::format("{} could not be written: {}", shown, OsError(written.error())));
  }
  return ToolResult::Success({{"hash", TextHash(edited->Text)},
                              {"lines", CountLines(edited->Text)},
                              {"path", shown},
                              {"replacements", edited->Replaced}});
}

}  // namespace kuv::desktop
