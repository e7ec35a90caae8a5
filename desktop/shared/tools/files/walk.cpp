/*
 * Translates globs to RE2 expressions and runs ripgrep as a child process whose output is read
 * record by record. Glob::Compile has GlobParser build the expression, and GlobMatchesEntry
 * applies it to a path found below a walked folder. RipgrepRun owns the child and both pipes:
 * Start spawns it, Next hands out records, ErrorText is meant for after the output has ended, and
 * destruction kills and reaps the child. FileWalk sits on top of that and drops the program's own
 * data and whatever is not a regular file.
 */
#include "shared/tools/files/walk.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "shared/shell/services.h"

extern char** environ;

namespace kuv::desktop {

// ---- patterns ----

struct Glob::Compiled {
  explicit Compiled(const std::string& expression) : Re(expression, Options()) {}
  static RE2::Options Options() {
    RE2::Options o;
    // File names need not be valid UTF-8, so the expression works on single bytes; in UTF-8 mode a
    // stray byte in a name could not be matched.
    o.set_encoding(RE2::Options::EncodingLatin1);
    // A file name may hold a newline, and a star has to cover it as well.
    o.set_dot_nl(true);
    o.set_log_errors(false);
    return o;
  }
  RE2 Re;
};

namespace {

// One character of UTF-8 text, or one stray byte, in the Latin-1 reading.
constexpr std::string_view kOneChar = R"((?:[\x00-\x7f]|[\xc0-\xff][\x80-\xbf]*|[\x80-\xbf]))";

// Every byte becomes a hex escape, so characters special to RE2 lose their meaning: "." turns into
// \x2e.
void AppendLiteral(std::string& out, std::string_view bytes) {
  for (char c : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
}

// Reads one UTF-8 character (or byte) at `i`.
std::string_view CharAt(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, so 0xC3 takes two bytes and a stray 0x80 one; the
  // minimum below keeps a cut-off character inside the text.
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return s.substr(i, std::min(n, s.size() - i));
}

// A recursive descent over the pattern with one shared position, so an object can parse just once.
class GlobParser {
 public:
  explicit GlobParser(std::string_view pattern) : p_(pattern) {}

  base::Result<std::string> Parse() {
    std::string out = "(?s)";
    if (auto fault = Sequence(out, 0); !fault.empty()) {
      return base::Fail(base::Errorf("error parsing glob '{}': {}", p_, fault));
    }
    return out;
  }

 private:
  // Translates up to the end, or up to the "," / "}" closing an alternative
  // when `depth` > 0. Answers the fault, empty when none.
  std::string Sequence(std::string& out, int depth) {
    while (i_ < p_.size()) {
      char c = p_[i_];
      // The closing character is left unread for the caller to tell "," from "}". Outside a group
      // both are ordinary characters.
      if (depth > 0 && (c == ',' || c == '}')) return {};
      if (c == '*') {
        bool at_start = i_ == 0 || p_[i_ - 1] == '/';
        size_t stars = 0;
        while (i_ < p_.size() && p_[i_] == '*') ++i_, ++stars;
        if (stars >= 2 && at_start && i_ < p_.size() && p_[i_] == '/') {
          ++i_;
          out += "(?:.*/)?";  // any number of folders, none included
        } else {
          out += ".*";
        }
      } else if (c == '?') {
        ++i_;
        out += kOneChar;
      } else if (c == '\\') {
        if (++i_ >= p_.size()) return "dangling '\\'";
        auto ch = CharAt(p_, i_);
        AppendLiteral(out, ch);
        i_ += ch.size();
      } else if (c == '[') {
        if (auto fault = Class(out); !fault.empty()) return fault;
      } else if (c == '{') {
        ++i_;
        out += "(?:";
        while (true) {
          if (auto fault = Sequence(out, depth + 1); !fault.empty()) return fault;
          // Sequence returns without fault at ",", "}" or the end of the pattern, so being at the
          // end here means the group was never closed. "{a,b}" becomes (?:\x61|\x62).
          if (i_ >= p_.size()) return "unclosed alternate group; missing '}'";
          if (p_[i_++] == '}') break;
          out += '|';
        }
        out += ')';
      } else {
        auto ch = CharAt(p_, i_);
        AppendLiteral(out, ch);
        i_ += ch.size();
      }
    }
    return {};
  }

  std::string Class(std::string& out) {
    ++i_;  // '['
    bool negated = i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^');
    if (negated) ++i_;
    std::string ascii;  // members below 0x80 as a byte class
    std::vector<std::pair<char32_t, char32_t>> wide;
    bool first = true;
    while (true) {
      if (i_ >= p_.size()) return "unclosed character class; missing ']'";
      // A "]" directly after the opening is a member, so "[]a]" matches "]" or "a".
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      char32_t lo = Member();
      char32_t hi = lo;
      // A "-" just before "]" is a plain member, as in "[a-]".
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        hi = Member();
        if (hi < lo) return fmt::format("invalid range; '{}' > '{}'", Utf8(lo), Utf8(hi));
      }
      // A range is split at 0x80: the part below is listed byte by byte, and the rest goes to
      // wide, since a wider character takes several bytes and cannot stand in a byte class.
      for (char32_t r = lo; r <= hi && r < 0x80; ++r) ascii += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
      if (hi >= 0x80) wide.emplace_back(std::max<char32_t>(lo, 0x80), hi);
    }
    if (negated) {
      // One character that is none of the members: an ASCII byte outside
      // them, or any wider character when the class names none.
      out += fmt::format("(?:[^{}\\x80-\\xff]", ascii);
      if (wide.empty()) out += "|[\\xc0-\\xff][\\x80-\\xbf]*|[\\x80-\\xbf]";
      out += ')';
      return {};
    }
    out += "(?:";
    bool any = false;
    if (!ascii.empty()) {
      out += fmt::format("[{}]", ascii);
      any = true;
    }
    for (auto [lo, hi] : wide) {
      // Few classes name wide characters; each is listed as its own bytes.
      for (char32_t r = lo; r <= hi && r - lo < 4096; ++r) {
        if (any) out += '|';
        AppendLiteral(out, Utf8(r));
        any = true;
      }
    }
    if (!any) out += "[^\\x00-\\xff]";
    out += ')';
    return {};
  }

  char32_t Member() {
    // A backslash makes the next character a plain member, so "[\]]" matches "]".
    if (p_[i_] == '\\' && i_ + 1 < p_.size()) ++i_;
    auto ch = CharAt(p_, i_);
    i_ += ch.size();
    char32_t r = 0;
    if (base::DecodeRune(ch, 0, r) == 0) r = static_cast<unsigned char>(ch[0]);
    return r;
  }

  static std::string Utf8(char32_t r) {
    std::string s;
    base::AppendRune(s, r);
    return s;
  }

  // Only a view, so the pattern has to outlive the parser.
  std::string_view p_;
  size_t i_ = 0;
};

}  // namespace

Glob::Glob(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
// The special members are defined here because the unique_ptr needs Compiled to be a complete type
// when it destroys it.
Glob::~Glob() = default;

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  auto expression = GlobParser(pattern).Parse();
  if (!expression) return base::Fail(expression.error());
  auto compiled = std::make_unique<Compiled>(*expression);
  if (!compiled->Re.ok()) {
    return base::Fail(base::Errorf("error parsing glob '{}': {}", pattern, compiled->Re.error()));
  }
  return Glob(std::move(compiled));
}

// The whole text must match, so "*.ts" does not accept a.tsx.
bool Glob::Matches(std::string_view text) const { return RE2::FullMatch(text, compiled_->Re); }

bool GlobMatchesEntry(const Glob& glob, const fs::path& entry, const fs::path& walked) {
  auto e = entry.begin();
  bool below = true;
  // Comparing part by part keeps /w/ab/x from counting as below /w/a, which a plain string prefix
  // would allow.
  for (auto w = walked.begin(); w != walked.end(); ++w, ++e) {
    if (w->empty() && std::next(w) == walked.end()) break;  // a trailing "/"
    if (e == entry.end() || *e != *w) {
      below = false;
      break;
    }
  }
  if (below) {
    std::string rest;
    for (; e != entry.end(); ++e) {
      if (!rest.empty()) rest += '/';
      rest += e->native();
    }
    // For /w/src/c.ts found below /w, "src/c.ts" is tried first; the full path comes after it, so
    // an absolute pattern works as well.
    if (glob.Matches(rest)) return true;
  }
  return glob.Matches(entry.native());
}

// ---- ripgrep ----

namespace {

std::string RipgrepProgram() {
  for (const auto& folder : ProgramSearchFolders()) {
    auto candidate = folder / "rg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Returned without a check; if nothing runs there, the spawn fails and Start answers nothing.
  return "/usr/bin/rg";
}

}  // namespace

std::optional<RipgrepRun> RipgrepRun::Start(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of child processes, while the copies made by dup2
  // for 1 and 2 lose the flag and stay open in ripgrep.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  std::string program = RipgrepProgram();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // The pointers lead into args and program, which both live until posix_spawn has returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own lets Stop signal the child through its negative pid without
  // touching this process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are closed by now on success as well, because a copy kept here would stop Next
  // from ever seeing the end of the output.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  return RipgrepRun(pid, out[0], err[0]);
}

// The source is left with -1 in place of its pid and descriptors, so its destructor neither kills
// the child nor closes pipes the new object owns.
RipgrepRun::RipgrepRun(RipgrepRun&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      buffer_(std::move(o.buffer_)),
      start_(o.start_),
      ended_(o.ended_) {}

RipgrepRun::~RipgrepRun() { Stop(); }

// Also ends a run given up halfway, as when a caller stops at its cap. The signal goes out before
// the wait, which could otherwise block on a child stuck writing to a full pipe. A second call
// does nothing, since every handle is set to -1.
void RipgrepRun::Stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (err_ >= 0) ::close(std::exchange(err_, -1));
}

std::optional<std::string> RipgrepRun::Next(char separator) {
  while (true) {
    if (auto at = buffer_.find(separator, start_); at != std::string::npos) {
      std::string record = buffer_.substr(start_, at - start_);
      start_ = at + 1;
      return record;
    }
    if (ended_ || out_ < 0) {
      // Text after the last separator is handed out once as a final record; after that each call
      // answers nothing.
      if (start_ < buffer_.size()) {
        std::string record = buffer_.substr(start_);
        start_ = buffer_.size();
        return record;
      }
      return std::nullopt;
    }
    // Used bytes are dropped only when more must be read, so the many records of one chunk cost a
    // single erase. With "ab\ncd" buffered, "ab" is returned and "cd" waits for its rest.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like the end of the output, so what is already buffered still comes
    // out.
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Blocks until ripgrep closes stderr or enough has been read, so callers drain Next first. The
// limit is tested before each read, which lets the text reach 69631 bytes, 65535 plus one full
// chunk. What was read is gone for a second call.
std::string RipgrepRun::ErrorText() {
  std::string text;
  char chunk[4096];
  while (err_ >= 0 && text.size() < 65536) {
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return std::string(TrimEnd(text));
}

// Shared by both tools so that they cover the same files. A user's ripgrep configuration is
// ignored, hidden files are included, .git is left out, and complaints about unreadable files are
// silenced while those about the expression still reach stderr.
std::vector<std::string> WalkFlags() { return {"--no-config", "--hidden", "-j1", "--no-messages", "--glob", "!.git"}; }

OwnDataFilter::OwnDataFilter(const fs::path& folder) : folder_(folder), state_(CanonicalStateDir()) {
  if (!state_) return;
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  // Only a walk whose folder holds the data folder can meet it.
  if (!ec && InFolder(*state_, canonical)) canonical_ = canonical;
}

// With /h walked and the data folder at /h/d, the entry /h/d/k gives the rest "d/k" and is
// skipped. An unset canonical_ lets every entry through without this work.
bool OwnDataFilter::Skips(const fs::path& entry) const {
  if (!canonical_) return false;
  // Below the walked folder no link is followed, so its canonical form
  // joined with the names below it is the entry's canonical form.
  auto rest = entry.lexically_relative(folder_);
  if (rest.empty()) return false;
  return InFolder((*canonical_ / rest).lexically_normal(), *state_);
}

std::optional<FileWalk> FileWalk::Start(const fs::path& folder) {
  auto args = WalkFlags();
  // --null ends each path with a NUL byte, the one separator a file name cannot contain, so names
  // with newlines stay whole.
  args.insert(args.end(), {"--files", "--null", "--", folder.native()});
  auto run = RipgrepRun::Start(args);
  if (!run) return std::nullopt;
  return FileWalk(std::move(*run), folder);
}

std::optional<fs::path> FileWalk::Next() {
  while (auto record = run_.Next('\0')) {
    fs::path entry(std::move(*record));
    if (filter_.Skips(entry)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so links are dropped even when they lead to a regular file,
    // as are files that vanished after being listed.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return entry;
  }
  return std::nullopt;
}

ToolResult RipgrepMissing() {
  return ToolResult::Failed("the folder could not be walked: ripgrep (rg) could not be started on this computer");
}

}  // namespace kuv::desktop
