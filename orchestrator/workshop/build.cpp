/*
 * Builds an app's server and screens by running the commands of their recipes, each step in a cage
 * with its own environment, time limit and output pipe. Build and Develop first check the app's
 * files against the rules, then go through RunPart and RunNumbered to Run, which starts one
 * process and copies its output to the log and to a short tail used in errors. Hashes kept as mark
 * files under .kuv tell later calls which work can be skipped. A mark is written after the work it
 * stands for has succeeded, so a failed step is tried again. The server part goes before the web
 * part throughout.
 */
#include "workshop/build.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/ranges.h>

#include "base/syserror.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/uniquefd.h"
#include "supervise/process.h"
#include "supervise/watch.h"
#include "workshop/cagenet.h"
#include "workshop/files.h"
#include "workshop/refused.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// A failed step's error carries at most this much of the end of its output; the log gets all that
// was read.
constexpr std::size_t kTailBytes = 12288;
// Stands in when the constructor is given a zero or negative step timeout.
constexpr auto kDefaultTimeout = std::chrono::minutes(30);
// How long output is still read after a step is killed. A process that outlives the kill and holds
// the pipe open would otherwise keep the read loop going.
constexpr auto kOutputGrace = std::chrono::seconds(5);

// The system's program folders a build step may run from.
const std::vector<std::string>& SystemExecDirs() {
  static const std::vector<std::string> kDirs = {"/bin", "/usr/bin", "/usr/sbin", "/sbin", "/usr/libexec"};
  return kDirs;
}

// Good for one hash: any number of Add calls, then Hex once, since finalising ends the context. It
// owns the raw context, hence no copying.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // The name, a zero byte, the content's length, a zero byte, the content.
  void AddFile(std::string_view name, std::string_view content) {
    Add(name);
    // The length is given because a view made from the bare literal would stop at the zero byte
    // and be empty.
    Add(std::string_view("\0", 1));
    Add(std::to_string(content.size()));
    Add(std::string_view("\0", 1));
    Add(content);
  }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half of the byte first: 0xa3 becomes "a3".
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

base::Error StepFailed(std::string step, std::string output) {
  BuildError e{std::move(step), std::move(output)};
  // The message is taken before the next line moves the error into the payload.
  std::string message = e.Message();
  return base::Error::WithPayload(std::move(message), std::move(e));
}

// Any part name other than "server" means the screens. The target's recipe pointers must not be
// null.
const Recipe& RecipeOf(const Target& t, std::string_view part) { return part == "server" ? *t.Server : *t.Screens; }
std::string PartDir(const Target& t, std::string_view part) { return fmt::format("{}/{}", t.Root, part); }
std::string Cache(const Target& t) { return t.Cache.empty() ? CacheDir(t.Root) : t.Cache; }
std::string Kuv(const Target& t, std::string_view rel) { return fmt::format("{}/.kuv/{}", t.Root, rel); }

// Turns paths relative to a part into paths relative to the app folder: part "web" and "dist" give
// "web/dist".
std::set<std::string> Prefixed(std::string_view part, const std::vector<std::string>& rels) {
  std::set<std::string> out;
  for (const auto& r : rels) out.insert(fmt::format("{}/{}", part, r));
  return out;
}

// Relative to the app folder, the form in which SourceHash and Problems compare paths during their
// walks.
std::set<std::string> OutputsOf(const Target& t) {
  std::set<std::string> out = Prefixed("server", t.Server->Outputs);
  out.merge(Prefixed("web", t.Screens->Outputs));
  return out;
}

// The server's start program below the app folder; empty when the start
// names a program of the computer's own.
std::string StartProgram(const Target& t) {
  if (t.Server->Start.empty()) return "";
  const std::string& word = t.Server->Start.front();
  // A start word of "bin/app" gives "server/bin/app", while a bare "node" or an absolute path
  // gives an empty string.
  if (word.find('/') == std::string::npos || word.starts_with("/")) return "";
  return fmt::format("server/{}", word);
}

// Fixed here, whatever outputs the screens' recipe names.
constexpr std::string_view kIndexPage = "web/dist/index.html";

// What is at `rel` below the app folder when it is not a plain file the
// build made (a link, a link on the way, a folder, a device): a sentence
// saying so; empty for a plain file or nothing.
std::string NotPlain(const ConfinedRoot& root, std::string_view rel) {
  auto st = root.Stat(rel);
  if (!st) {
    // Nothing there counts as no objection. Callers that need the file to exist use
    // PlainFileThere.
    if (IsNotExist(st.error())) return "";
    if (RefusalOf(st.error())) return fmt::format("{} is reached through a link, not made by the build", rel);
    return st.error().Message();
  }
  if (S_ISLNK(st->st_mode)) return fmt::format("{} is a link, not a file the build made", rel);
  if (!S_ISREG(st->st_mode)) return fmt::format("{} is not a plain file", rel);
  return "";
}

// Every failure to look, a refusal included, counts as the file not being there.
bool PlainFileThere(const ConfinedRoot& root, std::string_view rel) {
  auto st = root.Stat(rel);
  return st && S_ISREG(st->st_mode);
}

// No start command at all means no server. A start that names a program outside the app folder has
// no file here to look for, so it counts as there.
bool ServerThere(const Target& t) {
  if (t.Server->Start.empty()) return false;
  const std::string program = StartProgram(t);
  if (program.empty()) return true;
  auto root = ConfinedRoot::Open(t.Root);
  return root && PlainFileThere(*root, program);
}

// The outputs that are run and served checked as the server sees them once
// the steps are over, whatever a step left in the folder.
Result<> CheckOutputs(const Target& t, BuildLog& log) {
  auto root = ConfinedRoot::Open(t.Root);
  if (!root) return Fail(root.error());
  std::vector<std::string> found;
  // Both paths are looked at before failing, so one message can name two faulty outputs. A missing
  // output passes this check.
  for (const std::string& rel : {StartProgram(t), std::string(kIndexPage)}) {
    if (rel.empty()) continue;
    if (std::string why = NotPlain(*root, rel); !why.empty()) found.push_back(std::move(why));
  }
  if (found.empty()) return {};
  const std::string text = fmt::format("{}.", fmt::join(found, "; "));
  if (auto r = log.Write(fmt::format("== {}: {}\n", kOutputsStep, text)); !r) return r;
  return Fail(StepFailed(std::string(kOutputsStep), text));
}

// An unreadable or missing mark reads as empty, which equals no hash, so the work it stands for is
// done again.
std::string ReadMark(const std::string& path) {
  auto text = ReadWhole(path);
  return text ? *text : std::string();
}

Result<> WriteMark(const std::string& path, std::string_view hash) {
  // Written beside the mark and renamed over it, so a reader finds either the old hash or the new
  // one, not half of it.
  const std::string tmp = path + ".new";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  if (::write(fd.Get(), hash.data(), hash.size()) != static_cast<ssize_t>(hash.size())) {
    return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  }
  // Closed before the rename puts the file in place.
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  return {};
}

Result<> MakeSteps(const Target& t) {
  std::error_code ec;
  for (const auto& dir : {fmt::format("{}/.kuv", t.Root), Kuv(t, "steps")}) {
    // Makes a single level, so .kuv has to come before .kuv/steps and the app folder must exist
    // already. A folder that is there is no error.
    fs::create_directory(dir, ec);
    if (ec) return Fail(Errorf("make {}: {}", dir, ec.message()));
  }
  fs::permissions(Kuv(t, "steps"), fs::perms(0700), ec);
  return {};
}

std::string Substituted(std::string word, std::string_view database) {
  constexpr std::string_view kPlaceholder = "{database}";
  // The search goes on after the inserted text, so a database value that itself held the
  // placeholder would not be expanded again and the loop ends.
  for (std::size_t at = word.find(kPlaceholder); at != std::string::npos;
       at = word.find(kPlaceholder, at + database.size())) {
    word.replace(at, kPlaceholder.size(), database);
  }
  return word;
}

}  // namespace

std::string NotPlainFile(const std::string& dir, std::string_view rel) {
  auto root = ConfinedRoot::Open(dir);
  // A folder that cannot be opened gives its error as the reason, so a non-empty answer always
  // means the file is not to be used.
  if (!root) return root.error().Message();
  return NotPlain(*root, rel);
}

// Needs the index page as a plain file and whatever ServerThere asks for. Build trusts its mark
// only when this holds too.
bool OutputsThere(const Target& t) {
  auto root = ConfinedRoot::Open(t.Root);
  return root && PlainFileThere(*root, kIndexPage) && ServerThere(t);
}

// Copies a file or, by calling itself, a whole folder within the same root. Links, devices and
// missing sources are passed over and count as success; other errors stop the copy and leave what
// was copied so far.
Result<> CopyBuilt(const ConfinedRoot& root, std::string_view from, std::string_view to) {
  auto st = root.Stat(from);
  if (!st) {
    // Missing, or reached through a link: nothing the build made.
    if (IsNotExist(st.error()) || RefusalOf(st.error())) return {};
    return Fail(st.error());
  }
  if (S_ISREG(st->st_mode)) {
    auto content = root.ReadFile(from);
    if (!content) {
      // The entry may have become a link after Stat looked at it; it is then skipped like one
      // found at the start.
      if (RefusalOf(content.error())) return {};
      return Fail(content.error());
    }
    // Keeps the permission bits, drops set-user-id and the like, and lets the owner read and
    // write: 0555 becomes 0755.
    return root.WriteFile(to, *content, (st->st_mode & 0777) | 0600, true);
  }
  if (!S_ISDIR(st->st_mode)) return {};
  // Made before listing, so an empty folder is copied too.
  if (auto made = root.MakeFolders(to, 0750); !made) return made;
  auto names = root.List(from);
  if (!names) {
    if (RefusalOf(names.error())) return {};
    return Fail(names.error());
  }
  // Gives the same order on each run, whatever order the folder lists its entries in.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (auto r = CopyBuilt(root, fmt::format("{}/{}", from, name), fmt::format("{}/{}", to, name)); !r) return r;
  }
  return {};
}

// One entry per variable, with the last value in the first one's place: A=1, B=2, A=3 gives A=3,
// B=2. BuildEnv and Run rely on this to override by appending.
std::vector<std::string> LastWins(const std::vector<std::string>& env) {
  std::map<std::string, std::size_t> at;
  std::vector<std::string> out;
  for (const auto& e : env) {
    // An entry without an equals sign is its own name, since substr then takes the whole text.
    const std::string name = e.substr(0, e.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = e;
    } else {
      at[name] = out.size();
      out.push_back(e);
    }
  }
  return out;
}

// The cache lies beside the app folder, so apps under one parent share it: /srv/apps/x gives
// /srv/apps/.cache. The root must come without a trailing slash, or the parent would be the app
// folder itself.
std::string CacheDir(const std::string& root) {
  return (fs::path(root).lexically_normal().parent_path() / ".cache").string();
}

// Hashes the named files in the order given, so reordering the list changes the result.
std::string FileListHash(const std::string& dir, const std::vector<std::string>& names) {
  Sha256 h;
  for (const auto& name : names) {
    auto content = ReadWhole(fmt::format("{}/{}", dir, name));
    // A file that cannot be read still adds its name, so its appearing or going away changes the
    // hash instead of failing the call.
    h.AddFile(name, content ? std::string_view(*content) : std::string_view("missing"));
  }
  return h.Hex();
}

// Hashes the plain files below a folder by relative path and content. Permissions, empty folders
// and links leave the hash as it is. Entries in skip are relative to the folder too, and take
// effect for folders.
Result<std::string> TreeHash(const std::string& dir, const std::set<std::string>& skip) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // Looks at the entry itself, so a link is neither followed nor hashed.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return Fail(Errorf("read {}: {}", it->path().string(), ec.message()));
    if (fs::is_directory(st)) {
      if (skip.contains(rel)) it.disable_recursion_pending();
    } else if (fs::is_regular_file(st)) {
      files.push_back(rel);
    }
  }
  // A failed increment sets the iterator to the end, so the loop stops with the error still held
  // here. Without this check a partial listing would be hashed as if whole.
  if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
  // Folder order differs between file systems and runs; the hash must not.
  std::sort(files.begin(), files.end());
  Sha256 h;
  for (const auto& rel : files) {
    auto content = ReadWhole(fmt::format("{}/{}", dir, rel));
    if (!content) return Fail(content.error());
    h.AddFile(rel, *content);
  }
  return h.Hex();
}

Result<std::string> SourceHash(const Target& target) {
  std::set<std::string> skip = OutputsOf(target);
  // The build writes its marks and log into .kuv, so hashing that folder would make every build
  // look out of date.
  skip.insert({".kuv", "data", ".git"});
  return TreeHash(target.Root, skip);
}

// Runs the rules over the app's own files and leaves out the protected ones and the outputs. An
// error means that the files could not be read; broken rules come back as a list, empty when there
// are none.
Result<std::vector<Problem>> Problems(const Target& target, const GoView& go) {
  std::set<std::string> files = {"CONTRACT.md", "AGENTS.md", ".gitignore", "server/migrations/0001_base.sql"};
  std::vector<std::string> folders;
  for (std::string_view part : {"server", "web"}) {
    for (const auto& p : RecipeOf(target, part).Protected) {
      const std::string rel = fmt::format("{}/{}", part, p);
      // A protected entry ending in a slash covers a whole folder: "base/" of the server becomes
      // the prefix "server/base/".
      if (rel.ends_with("/")) {
        folders.push_back(rel);
      } else {
        files.insert(rel);
      }
    }
  }
  const std::set<std::string> outputs = OutputsOf(target);
  std::vector<Problem> problems;
  for (std::string_view part : {"server", "web"}) {
    // A part whose recipe names rules this program does not know is not walked at all.
    if (!KnownRules(RecipeOf(target, part).Rules)) continue;
    const std::string dir = PartDir(target, part);
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
      // Relative to the app folder, not the part, to match the three sets built above.
      const std::string rel = it->path().lexically_relative(target.Root).generic_string();
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return Fail(Errorf("read {}: {}", it->path().string(), ec.message()));
      if (fs::is_directory(st)) {
        if (outputs.contains(rel)) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(st) || files.contains(rel)) continue;
      // The slash kept at the end of each prefix stops "server/base/" from also covering
      // "server/base2.go".
      if (std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return rel.starts_with(f); })) continue;
      auto content = ReadWhole(it->path().string());
      if (!content) return Fail(content.error());
      auto found = CheckPart(*target.Server, *target.Screens, rel, *content, go);
      problems.insert(problems.end(), found.begin(), found.end());
    }
    if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
  }
  return problems;
}

void TailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  bytes_.append(bytes);
  // Drops the oldest bytes. With a limit of 4, writing "abc" and then "def" leaves "cdef".
  if (bytes_.size() > max_) bytes_.erase(0, bytes_.size() - max_);
}

std::string TailBuffer::Read() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

BuildLog::~BuildLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing once the file is open, so kFresh empties it a single time however often Write calls
// this.
Result<> BuildLog::Open() {
  if (fd_ >= 0) return {};
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode_ == Mode::kFresh ? O_TRUNC : O_APPEND);
  fd_ = ::open(path_.c_str(), flags, mode_ == Mode::kFresh ? 0666 : 0600);
  if (fd_ < 0) return Fail(Errorf("open {}: {}", path_, base::ErrnoText(errno)));
  return {};
}

// Opens the file on first use, so a log nothing is written to leaves the earlier file untouched
// unless Open was called.
Result<> BuildLog::Write(std::string_view text) {
  if (auto r = Open(); !r) return r;
  while (!text.empty()) {
    // A write may take fewer bytes than asked or be interrupted by a signal; the loop carries on
    // with the rest.
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("write {}: {}", path_, base::ErrnoText(errno)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Builder::Builder(std::shared_ptr<const Toolchain> toolchain, base::Duration step_timeout, std::string launcher)
    : toolchain_(std::move(toolchain)),
      timeout_(step_timeout > base::Duration::zero() ? step_timeout : base::Duration(kDefaultTimeout)),
      launcher_(std::move(launcher)) {}

// Finds a step's program in one of three ways: an absolute path as it stands, a bare name through
// the toolchain, and a path with a slash below the part's folder. With dir /a/web, "bin/tool"
// gives /a/web/bin/tool.
Result<std::string> Builder::Program(const std::string& dir, std::string_view word) const {
  if (word.starts_with("/")) {
    if (!Executable(std::string(word))) return Fail(Errorf("{} is missing", word));
    return std::string(word);
  }
  if (word.find('/') == std::string_view::npos) return toolchain_->Find(word);
  const std::string path = fmt::format("{}/{}", dir, word);
  if (!Executable(path)) return Fail(Errorf("{} is missing", word));
  return path;
}

std::vector<std::string> Builder::InstallDirs(const std::vector<Requirement>& reqs) const {
  std::vector<std::string> out;
  for (const auto& req : reqs) {
    auto found = toolchain_->Find(req.Program);
    // A program that is not installed adds no folder here; a step that needs it fails later in
    // Program.
    if (!found) continue;
    std::error_code ec;
    // Follows links to the real installation. If the program found is a link to
    // /opt/node/bin/node, the folders are /opt/node/bin and /opt/node, so the files beside bin can
    // be read as well.
    auto real = fs::canonical(*found, ec);
    const fs::path path = ec ? fs::path(*found) : real;
    out.push_back(path.parent_path().string());
    out.push_back(path.parent_path().parent_path().string());
  }
  return out;
}

namespace {

// Where a step with network reaches package registries: the TCP ports of
// the web, and those of the proxies and registries this server's own
// environment names. Nothing on this computer but those proxies and
// registries, where they are on it, and the name servers: the server's own
// port and the databases' ports stay shut even where they are the web's.
struct Registries {
  std::vector<int> Ports = {80, 443};
  std::vector<std::string> LocalPeers;
};

// Reads proxy and registry addresses out of the environment, and name servers out of the stream.
// Entries that cannot be understood are passed over, so a bad setting narrows what a step can
// reach and raises no error here.
Registries RegistriesOf(const std::vector<std::string>& env, std::istream& resolv) {
  Registries out;
  auto add_peers = [&](std::string_view host, int port) {
    for (std::string& peer : cagenet::Endpoints(host, port)) {
      if (std::find(out.LocalPeers.begin(), out.LocalPeers.end(), peer) == out.LocalPeers.end()) {
        out.LocalPeers.push_back(std::move(peer));
      }
    }
  };
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name != "HTTP_PROXY" && name != "HTTPS_PROXY" && name != "http_proxy" && name != "https_proxy" &&
        name != "NPM_CONFIG_REGISTRY" && name != "GOPROXY") {
      continue;
    }
    // GOPROXY is a list; each address of it may name a port.
    std::string_view value(entry);
    value.remove_prefix(eq + 1);
    for (std::string_view rest = value; !rest.empty();) {
      const auto cut = rest.find_first_of(",|");
      std::string_view url = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      const auto scheme = url.find("://");
      // Words such as GOPROXY's "direct" and "off" have no scheme and name no host.
      if (scheme == std::string_view::npos) continue;
      std::string_view host = url.substr(scheme + 3);
      host = host.substr(0, host.find('/'));
      // Drops a user name and password, whose colon could otherwise be taken for the one before a
      // port.
      if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
      int port = url.substr(0, scheme) == "https" ? 443 : 80;
      const auto colon = host.rfind(':');
      // A colon inside brackets belongs to an IPv6 address: "[::1]" names no port, while
      // "[::1]:8080" names 8080.
      if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        const std::string_view digits = host.substr(colon + 1);
        int named = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), named);
        // The port must be a whole number from 1 to 65535. Otherwise the address is dropped
        // altogether, not tried with the scheme's own port.
        if (ec != std::errc() || end != digits.data() + digits.size() || named <= 0 || named > 65535) continue;
        port = named;
        host = host.substr(0, colon);
      }
      if (std::find(out.Ports.begin(), out.Ports.end(), port) == out.Ports.end()) out.Ports.push_back(port);
      add_peers(host, port);
    }
  }
  // A resolver on this computer (127.0.0.53 beside systemd-resolved) is
  // how the registries' names are found.
  for (std::string line; std::getline(resolv, line);) {
    std::istringstream words(line);
    std::string word, server;
    // Port 53 goes with the resolver's address alone and is not added to Ports.
    if (words >> word >> server && word == "nameserver") add_peers(server, 53);
  }
  return out;
}

// The folders of the shared cache a step of the server or of the screens
// writes.
std::vector<std::string> PartCaches(const std::string& cache, bool server) {
  // These folders must match the ones BuildEnv names for Go and npm, or a step could not write to
  // its own cache.
  if (server) return {cache + "/go", cache + "/go-build"};
  return {cache + "/npm"};
}

}  // namespace

// Sets what a step may read, write, run and connect to. Run adds the step's temporary folder
// afterwards.
Cage Builder::BuildCage(const Target& target, const std::string& part_dir, bool network) const {
  Cage cage;
  // The programs of both parts are readable in either part's steps.
  cage.Read = InstallDirs(target.Server->Requires);
  auto screens = InstallDirs(target.Screens->Requires);
  cage.Read.insert(cage.Read.end(), screens.begin(), screens.end());
  // The step's own part and the cache only: .kuv (the recipes, the marks,
  // the published build), .git, the app's data and the other part stay out
  // of a step's reach, whatever a package's script or a plugin does, so a
  // step of the screens cannot replace the server the rules were checked
  // for.
  // Of the shared cache, only the caches of the step's own kind: a step of
  // the screens (where a package's script or the app's own configuration
  // runs) cannot plant compiled Go that the server's build or another
  // app's then takes in, and a step of the server cannot plant packages.
  const std::string cache = Cache(target);
  cage.Write = {part_dir};
  // The part is told by comparing paths, so part_dir must be spelled as PartDir spells it; any
  // other text gets the screens' cache.
  for (const std::string& c : PartCaches(cache, part_dir == PartDir(target, "server"))) cage.Write.push_back(c);
  // A step may run programs from both parts though it can write to its own alone.
  cage.Exec = {PartDir(target, "server"), PartDir(target, "web")};
  cage.Exec.insert(cage.Exec.end(), SystemExecDirs().begin(), SystemExecDirs().end());
  cage.Exec.insert(cage.Exec.end(), cage.Read.begin(), cage.Read.end());
  cage.Internet = network;
  cage.Memory = kBuildMemory;
  cage.Tasks = kBuildTasks;
  // Without network the lists of ports and local peers are left as a new Cage has them.
  if (network) {
    std::ifstream resolv("/etc/resolv.conf");
    Registries registries = RegistriesOf(CleanEnv(), resolv);
    cage.Connect = std::move(registries.Ports);
    cage.LocalPeers = std::move(registries.LocalPeers);
  }
  return cage;
}

// Appends to the cleaned environment and may name a variable twice. Run passes the list through
// LastWins, so later entries win and the order here matters.
std::vector<std::string> Builder::BuildEnv(const std::string& cache, const std::string& own, bool network) const {
  std::vector<std::string> env = CleanEnv();
  env.push_back("PATH=" + toolchain_->Path());
  env.push_back(fmt::format("HOME={}/home", own));
  env.push_back(fmt::format("TMPDIR={}/tmp", own));
  // The module cache lies inside GOPATH, so leave to write to the go folder covers both.
  for (auto [name, rel] : {std::pair{"GOPATH", "go"}, {"GOMODCACHE", "go/pkg/mod"}, {"GOCACHE", "go-build"}}) {
    env.push_back(fmt::format("{}={}/{}", name, cache, rel));
  }
  // Go ignores its saved settings file, keeps to the installed toolchain instead of fetching
  // another, and leaves the module cache writable so that it can be deleted.
  env.insert(env.end(), {"GOENV=off", "GOFLAGS=-buildvcs=false -modcacherw", "GOTOOLCHAIN=local", "CGO_ENABLED=0"});
  env.push_back(fmt::format("npm_config_cache={}/npm", cache));
  env.push_back("npm_config_update_notifier=false");
  // Added last to win over a GOPROXY taken from the server's environment. A missing module then
  // fails at once instead of being looked for.
  if (!network) env.push_back("GOPROXY=off");
  return env;
}

// Runs one step to its end: prepares its folders, environment and cage, starts it, and reads its
// output until the pipe closes or time runs out. Failures of the step itself come back as
// BuildError payloads; failures of the pipe or the log mostly come back as plain errors.
Result<> Builder::Run(const base::Context& ctx, const std::string& dir, BuildLog& log, const Target& target,
                      const Step& step, const std::vector<std::string>& also_write) const {
  if (step.Run.empty()) return Fail(StepFailed(step.Label, "the step has no command"));
  // Ends with the caller's context or at the time limit, whichever is first. The check near the
  // end tells the two apart.
  auto [step_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  std::vector<std::string> words;
  for (const auto& w : step.Run) words.push_back(Substituted(w, target.Database));
  auto program = Program(dir, words.front());
  if (!program) return Fail(StepFailed(step.Label, program.error().Message()));

  const std::string cache = Cache(target);
  std::error_code ec;
  for (const char* sub : {"go", "go-build", "npm"}) fs::create_directories(fmt::format("{}/{}", cache, sub), ec);
  // A home and temporary folder of the step's own, gone when it ends: what
  // one step leaves there (an .npmrc, a shell's start-up file) reaches no
  // later step of this app or another.
  fs::create_directories(cache + "/steps", ec);
  std::string own = cache + "/steps/XXXXXX";
  // Fills in the X's inside the string itself, so from here on own is the real and unique folder
  // name.
  if (::mkdtemp(own.data()) == nullptr) {
    return Fail(StepFailed(step.Label, fmt::format("its folder could not be made: {}", base::ErrnoText(errno))));
  }
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } gone{own};
  for (const char* sub : {"home", "tmp"}) fs::create_directories(fmt::format("{}/{}", own, sub), ec);
  std::vector<std::string> env = BuildEnv(cache, own, step.Network);
  // The recipe's own variables come last, so they win over those set by BuildEnv.
  env.insert(env.end(), step.Env.begin(), step.Env.end());

  supervise::Command cmd;
  cmd.Path = *program;
  cmd.Args.assign(words.begin() + 1, words.end());
  cmd.Env = LastWins(env);
  cmd.Dir = dir;
  cmd.OwnGroup = true;
  cmd.SignalGroup = true;
  Cage cage = BuildCage(target, dir, step.Network);
  // This folder has a new name for each run, so BuildCage could not list it.
  cage.Write.push_back(own);
  cage.Write.insert(cage.Write.end(), also_write.begin(), also_write.end());
  if (auto r = Wrap(cage, cmd, launcher_); !r) {
    return Fail(StepFailed(step.Label, r.error().Message()));
  }

  int pipe_fds[2];
  // Close-on-exec keeps both ends from leaking into other programs started meanwhile.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Errorf("output pipe: {}", base::ErrnoText(errno)));
  base::UniqueFd ours(pipe_fds[0]), theirs(pipe_fds[1]);
  // Both streams share one pipe, so the log keeps them in the order they were written.
  cmd.Stdout = theirs.Get();
  cmd.Stderr = theirs.Get();

  if (auto r = log.Write(fmt::format("== {}: {}\n", step.Label, fmt::join(words, " "))); !r) return r;
  TailBuffer tail(kTailBytes);
  const auto started_at = std::chrono::steady_clock::now();
  auto started = supervise::Start(cmd);
  // This process must drop its copy of the writing end, or the read below would never see the end
  // of the output.
  theirs.Reset();
  std::optional<base::Error> failed;
  if (!started) {
    failed = started.error();
  } else {
    auto& prog = **started;
    auto reg = supervise::EndOnExit(prog.Pid(), true, SIGTERM, std::chrono::seconds(5));
    std::optional<std::chrono::steady_clock::time_point> killed_at;
    char buf[16384];
    while (ours) {
      // Kills once, on time-out or the caller's cancel, and goes on reading so the last output
      // still reaches the log and the tail.
      if (!killed_at && step_ctx.Done()) {
        prog.KillIfRunning();
        killed_at = std::chrono::steady_clock::now();
      }
      if (killed_at && std::chrono::steady_clock::now() - *killed_at > kOutputGrace) break;
      pollfd pfd{ours.Get(), POLLIN, 0};
      // Wakes at least every 100 milliseconds, so a step that prints nothing is still stopped in
      // time.
      const int ready = ::poll(&pfd, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(ours.Get(), buf, sizeof buf);
      if (n > 0) {
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        tail.Write(chunk);
        // A failed log write fails the step but does not stop the reading; a full pipe would block
        // the process and Wait would hang.
        if (auto r = log.Write(chunk); !r) failed = r.error();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
    if (auto r = prog.Wait(); !r && !failed) failed = r.error();
    // Once waited for, the process number may be given to another program, so it must no longer be
    // registered to be ended.
    reg.Forget();
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  // Rounds to the nearest tenth of a second: 1249 ms becomes 1200 and 1250 becomes 1300.
  const auto rounded = std::chrono::milliseconds((took.count() + 50) / 100 * 100);
  if (auto r = log.Write(fmt::format("== {} took {}\n", step.Label, base::FormatDuration(rounded))); !r) return r;
  // True when the step's own limit ran out. If the caller's context has ended as well, this
  // message is not used and the outcome rests on failed.
  if (step_ctx.Done() && !ctx.Done()) {
    return Fail(StepFailed(step.Label, fmt::format("it was still running after {} and was stopped\n{}",
                                                   base::FormatDuration(timeout_), tail.Read())));
  }
  if (failed) return Fail(StepFailed(step.Label, std::string(base::TrimSpace(tail.Read()))));
  return {};
}

// Runs step n of a part unless its result still stands. The caller must keep n below the number of
// build steps. A step that creates "node_modules" and watches "package.json" runs when the folder
// is gone or the file's hash differs from the mark.
Result<> Builder::RunNumbered(const base::Context& ctx, const Progress& progress, const Target& target,
                              std::string_view part, std::size_t n, BuildLog& log) const {
  const Step& step = RecipeOf(target, part).Build[n];
  const std::string dir = PartDir(target, part);
  // Marks go by part and position: the first step of the screens has steps/web-0.
  const std::string mark = Kuv(target, fmt::format("steps/{}-{}", part, n));
  const bool made = !step.Creates.empty() && ::access(fmt::format("{}/{}", dir, step.Creates).c_str(), F_OK) == 0;
  // What a step makes must be there; then its inputs decide, and a step
  // with neither always runs.
  bool needed = true;
  if (step.Creates.empty() || made) {
    if (!step.When.empty()) {
      auto before = ReadWhole(mark);
      needed = !before || *before != FileListHash(dir, step.When);
    } else {
      // With no inputs to compare, a step whose result exists is skipped and one that names no
      // result runs.
      needed = step.Creates.empty();
    }
  }
  if (!needed) return {};
  if (progress) progress(step.Label);
  if (auto r = Run(ctx, dir, log, target, step); !r) return r;
  // Hashed afresh after the run, so a watched file that the step itself rewrites, such as a lock
  // file, does not make it run again next time.
  if (!step.When.empty()) return WriteMark(mark, FileListHash(dir, step.When));
  return {};
}

Result<> Builder::RunPart(const base::Context& ctx, const Progress& progress, const Target& target,
                          std::string_view part, BuildLog& log, bool network_only) const {
  const Recipe& recipe = RecipeOf(target, part);
  for (std::size_t n = 0; n < recipe.Build.size(); ++n) {
    // Skipped steps keep their place in the count, so Build and Develop share the same marks for a
    // step.
    if (network_only && !recipe.Build[n].Network) continue;
    if (auto r = RunNumbered(ctx, progress, target, part, n, log); !r) return r;
  }
  return {};
}

// Puts the broken rules both in the log and in the error, under the rules step's name. Files that
// could not be read give a plain error instead.
Result<> Builder::CheckRules(const Target& target, BuildLog& log) const {
  auto problems = Problems(target, toolchain_->Go());
  if (!problems) return Fail(problems.error());
  if (problems->empty()) return {};
  const std::string text = fmt::format("These files break the app's rules:\n{}", DescribeProblems(*problems));
  if (auto r = log.Write(text + "\n"); !r) return r;
  return Fail(StepFailed(std::string(kRulesStep), text));
}

// Makes both parts ready to be served, or returns at once when sources and outputs are as the last
// good build left them.
Result<> Builder::Build(const base::Context& ctx, const Progress& progress, const Target& target) const {
  if (auto r = MakeSteps(target); !r) return r;
  auto hash = SourceHash(target);
  if (!hash) return Fail(hash.error());
  // Comes before the log is made, so an unchanged app keeps the log of its last build. The outputs
  // are looked at too, since a matching mark does not show that they still exist.
  if (ReadMark(Kuv(target, "built")) == *hash && OutputsThere(target)) return {};
  BuildLog log(Kuv(target, "build.log"), BuildLog::Mode::kFresh);
  if (auto r = log.Open(); !r) return r;
  // Comes before the steps, so no command runs for an app that breaks the rules.
  if (auto r = CheckRules(target, log); !r) return r;
  for (std::string_view part : {"server", "web"}) {
    if (auto r = RunPart(ctx, progress, target, part, log, false); !r) return r;
  }
  // Comes before the mark, so an output that is a link or a folder is not recorded as built.
  if (auto r = CheckOutputs(target, log); !r) return r;
  // The mark names the sources as the steps found them: a file changed
  // while they ran may not have been built, so the next build runs again.
  return WriteMark(Kuv(target, "built"), *hash);
}

// Prepares an app for running while it is being changed. A part with its own develop command needs
// just its network steps, such as fetching packages; a part without one is built in full, with its
// own mark.
Result<> Builder::Develop(const base::Context& ctx, const Progress& progress, const Target& target) const {
  if (auto r = MakeSteps(target); !r) return r;
  BuildLog log(Kuv(target, "build.log"), BuildLog::Mode::kFresh);
  if (auto r = CheckRules(target, log); !r) return r;
  for (std::string_view part : {"server", "web"}) {
    const Recipe& recipe = RecipeOf(target, part);
    if (!recipe.Develop.empty()) {
      if (auto r = RunPart(ctx, progress, target, part, log, true); !r) return r;
      continue;
    }
    const std::string mark = Kuv(target, fmt::format("developed-{}", part));
    // The tree starts at the part's folder, so the outputs go in without the part's name in front,
    // unlike in SourceHash.
    auto hash = TreeHash(PartDir(target, part), std::set<std::string>(recipe.Outputs.begin(), recipe.Outputs.end()));
    if (!hash) return Fail(hash.error());
    if (ReadMark(mark) == *hash && ServerThere(target)) continue;
    if (auto r = RunPart(ctx, progress, target, part, log, false); !r) return r;
    // Stores the hash taken before the steps ran, so a file changed meanwhile brings another run.
    if (auto r = WriteMark(mark, *hash); !r) return r;
  }
  return {};
}

// Runs each part's verify step, if it has one, and stops at the first failure. It keeps no mark,
// so it runs in full on each call.
Result<> Builder::Verify(const base::Context& ctx, const Progress& progress, const Target& target) const {
  // Appends, so the output follows that of the build before it. Opening makes the file but not its
  // folder, so .kuv must exist already.
  BuildLog log(Kuv(target, "build.log"), BuildLog::Mode::kAppend);
  if (auto r = log.Open(); !r) return r;
  for (std::string_view part : {"server", "web"}) {
    const Recipe& recipe = RecipeOf(target, part);
    if (!recipe.Verify) continue;
    if (progress) progress(recipe.Verify->Label);
    if (auto r = Run(ctx, PartDir(target, part), log, target, *recipe.Verify); !r) return r;
  }
  return {};
}

}  // namespace kuv::workshop
