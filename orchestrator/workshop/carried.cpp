/*
 * Packs an app's published build, source and data into zip archives, and checks and unpacks such
 * archives on the way in. Incoming bytes go through one path: entry names are judged first, then
 * ReadEntry inflates entries against a shared budget, and WriteNew puts them in files that must
 * not exist yet. InstallBuild runs ReadCarried before it touches the disk, builds a complete
 * folder beside the published one, and swaps it in as the last step. Outgoing archives are
 * gathered by PackDir, which walks a folder in a fixed order without following links.
 */
#include "workshop/carried.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <functional>

#include "base/json.h"
#include "base/jsonenc.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "crypto/digest.h"
#include "workshop/files.h"
#include "workshop/history.h"
#include "workshop/recipe.h"
#include "ziparchive/writer.h"
#include "ziparchive/ziparchive.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kTooLarge = "it is larger than KUV takes";

// The name comes from the archive, so it is written as a JSON string: quotes and control
// characters appear escaped in the error message.
std::string CarriedQuoted(std::string_view s) { return base::Json(std::string(s)).dump(); }

bool IsDirEntry(const ziparchive::Entry& e) { return e.Name.ends_with("/"); }

// Archives come from other installations: an entry the archive marks as a
// link, device or pipe is never taken for a file.
bool PlainFile(const ziparchive::Entry& e) { return e.Regular && !e.Symlink; }

// For windows-amd64 this gives "programs/windows-amd64/server.exe", for linux-amd64
// "programs/linux-amd64/server". Packing, checking and installing all build the name here, so a
// change affects archives already exported.
std::string ProgramEntry(const Platform& p) {
  return fmt::format("programs/{}/{}", PlatformName(p), std::string_view(p.OS) == "windows" ? "server.exe" : "server");
}

// Every platform a carried build may name, this build's own first.
const std::vector<Platform>& KnownPlatforms() {
  // The order matters: BuildPlatforms takes the front entry as the one platform to build for.
  static const std::vector<Platform> kAll = {{"linux", "amd64", "Linux (x86-64)"},
                                             {"darwin", "arm64", "Mac with Apple silicon"},
                                             {"darwin", "amd64", "Mac with Intel"},
                                             {"windows", "amd64", "Windows"}};
  return kAll;
}

// The pointer is into the static list of KnownPlatforms, so it stays valid; null means the name is
// no program entry.
const Platform* ProgramOfEntry(std::string_view name) {
  for (const Platform& p : KnownPlatforms()) {
    if (name == ProgramEntry(p)) return &p;
  }
  return nullptr;
}

// The complete list of names a build may hold; ReadCarried refuses an archive with any other. A
// new kind of entry in PackBuild has to be admitted here too, or the exported build will not
// install.
bool BuildEntry(std::string_view name) {
  if (!SafeName(name)) return false;
  if (name == "version" || name == "recipes/server.json" || name == "recipes/screens.json") return true;
  if (ProgramOfEntry(name) != nullptr) return true;
  constexpr std::string_view kMigrations = "server/migrations/";
  if (name.starts_with(kMigrations)) {
    const std::string_view file = name.substr(kMigrations.size());
    // Migrations lie directly in their folder: "server/migrations/001.sql" passes,
    // "server/migrations/old/001.sql" does not.
    return file.find('/') == std::string_view::npos && file.size() >= 4 && file.ends_with(".sql");
  }
  return name.starts_with("web/dist/");
}

// The entry's bytes, every inflated byte counted against the budget.
Result<std::string> ReadEntry(const ziparchive::Archive& zip, std::size_t index, ziparchive::Budget& budget) {
  // The budget is the caller's and is passed by reference, so entries read one after another draw
  // on the same allowance. Running over it is reported in words meant for the user, while other
  // errors pass through unchanged.
  std::string out;
  auto r = zip.Stream(index, budget, [&](std::string_view piece) -> Result<bool> {
    out.append(piece);
    return true;
  });
  if (!r) {
    if (base::Is(r.error(), ziparchive::ErrOverBudget)) return Fail(std::string(kTooLarge));
    return Fail(r.error());
  }
  return out;
}

// The folders between `dir` and the file, made with mode 0750.
Result<> MakeParents(const std::string& dir, std::string_view rel) {
  // Each slash ends one folder: "server/migrations/1.sql" makes "server", then
  // "server/migrations", and leaves the last part to the caller. An existing folder is fine, and a
  // name without a slash makes nothing.
  for (std::size_t at = rel.find('/'); at != std::string_view::npos; at = rel.find('/', at + 1)) {
    const std::string folder = fmt::format("{}/{}", dir, rel.substr(0, at));
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
      return Fail(Errorf("make {}: {}", folder, base::ErrnoText(errno)));
    }
  }
  return {};
}

// Creates a file along with its parent folders. Empty bytes still leave an empty file, since the
// open creates it before the loop runs.
Result<> WriteNew(const std::string& dir, std::string_view rel, std::string_view bytes, mode_t mode) {
  if (auto r = MakeParents(dir, rel); !r) return r;
  const std::string path = fmt::format("{}/{}", dir, rel);
  // O_EXCL makes an existing name an error, which is how a second entry of the same name is caught
  // while unpacking. Callers that mean to replace a file must unlink it first or go through
  // WriteReplacing.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
    // A write may take fewer bytes than offered, so the view is shortened by what was taken and
    // the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Every regular file under `dir` with its path relative to it: the entries
// of each folder in byte order of their names, a subfolder's files where
// the subfolder falls. Links are not followed; a missing folder is empty.
using FileVisit = std::function<Result<>(const std::string& rel, const std::string& path)>;
Result<> WalkFiles(const std::string& dir, const std::string& rel, const FileVisit& visit) {
  struct stat st {};
  // Only the top folder may be missing, which is what the empty `rel` tells; a subfolder that
  // vanishes during the walk is an error.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && rel.empty()) return {};
  auto names = SortedNames(dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    const std::string path = fmt::format("{}/{}", dir, name);
    const std::string sub = rel.empty() ? name : fmt::format("{}/{}", rel, name);
    // lstat reports a link as a link, so it matches neither branch below and is passed over, as
    // are pipes and sockets.
    if (::lstat(path.c_str(), &st) != 0) return Fail(Errorf("look at {}: {}", path, base::ErrnoText(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = WalkFiles(path, sub, visit); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = visit(sub, path); !r) return r;
    }
  }
  return {};
}

// Every regular file under `dir`, read whole, as an entry named `prefix`
// and its relative path, unless `leave_out` says otherwise.
Result<int> PackDir(ziparchive::Writer& zip, const std::string& dir, std::string_view prefix,
                    const std::function<bool(std::string_view)>& leave_out = {}) {
  // The count covers files actually added, not those left out; PackFiles uses it to tell whether
  // there was anything to pack.
  int added = 0;
  auto walked = WalkFiles(dir, "", [&](const std::string& rel, const std::string& path) -> Result<> {
    if (leave_out && leave_out(rel)) return {};
    auto bytes = ReadWhole(path);
    if (!bytes) return Fail(bytes.error());
    if (auto r = zip.Add(fmt::format("{}{}", prefix, rel), *bytes, true); !r) return Fail(r.error());
    ++added;
    return {};
  });
  if (!walked) return Fail(walked.error());
  return added;
}

// Writes a hidden file beside the target and renames it over, so a reader sees the old content or
// the new, not a part. For "/a/.kuv/server.json" the temporary name is "/a/.kuv/.server.json.new";
// it shares the folder because rename cannot cross file systems. A leftover of that name is
// unlinked first, as WriteNew would refuse it.
Result<> WriteReplacing(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string dir = fs::path(path).parent_path().string();
  const std::string name = fs::path(path).filename().string();
  const std::string temp = fmt::format("{}/.{}.new", dir, name);
  ::unlink(temp.c_str());
  if (auto r = WriteNew(dir, fmt::format(".{}.new", name), bytes, mode); !r) return r;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The unlink below may change errno, so the rename's error is kept for the message.
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Errorf("write {}: {}", path, base::ErrnoText(err)));
  }
  return {};
}

int LinkRetrying(const std::string& from, const std::string& to) {
  int rc = 0;
  do {
    rc = ::link(from.c_str(), to.c_str());
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A hard link to the source, or, where the file system will not have one,
// a copy of its bytes.
Result<> LinkOrCopy(const std::string& source, const std::string& target) {
  // Any failure to link leads to the copy, whatever the cause. The copy goes through WriteNew, so
  // it too fails when the target exists.
  if (LinkRetrying(source, target) == 0) return {};
  auto bytes = ReadWhole(source);
  if (!bytes) return Fail(bytes.error());
  return WriteNew(fs::path(target).parent_path().string(), fs::path(target).filename().string(), *bytes, 0750);
}

// Puts a program at `target`: a hard link to an equal program that another
// app beside this one has published under the same entry (size first, then
// SHA-256), else a new file.
Result<> PlaceProgram(const std::string& apps, std::string_view entry, std::string_view bytes, const std::string& dir) {
  // A linked program shares its inode with the other app's, mode included. Program files must
  // therefore be replaced by new files and not written in place, or the other apps' programs would
  // change with them.
  const std::string target = fmt::format("{}/{}", dir, entry);
  if (auto names = SortedNames(apps); names) {
    const std::string want = crypto::Sha256Hex(bytes);
    for (const std::string& name : *names) {
      const std::string candidate = fmt::format("{}/{}/.kuv/published/{}", apps, name, entry);
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The size is compared before anything is read, so candidates of another length cost no
      // reading or hashing.
      if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) continue;
      auto there = ReadWhole(candidate);
      if (!there || crypto::Sha256Hex(*there) != want) continue;
      if (auto r = MakeParents(dir, entry); !r) return r;
      // If the link fails, the search goes on with the next candidate, and a new file is written
      // when none works out.
      if (LinkRetrying(candidate, target) == 0) return {};
    }
  }
  return WriteNew(dir, entry, bytes, 0750);
}

// Puts the new folder in the destination's place, keeping the old one
// until the new one is there and putting it back if that fails.
Result<> SwapInto(const std::string& fresh, const std::string& dest) {
  // A folder cannot be renamed over one that has content, so the present one moves to ".old"
  // first. A leftover ".old" would block that move in the same way and is removed beforehand.
  const std::string old = dest + ".old";
  std::error_code ec;
  fs::remove_all(old, ec);
  // ENOENT means there is no earlier folder, as on a first install, and the swap goes on.
  if (::rename(dest.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("put {} aside: {}", dest, base::ErrnoText(errno)));
  }
  if (::rename(fresh.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::rename(old.c_str(), dest.c_str());
    return Fail(Errorf("put {} in place: {}", dest, base::ErrnoText(err)));
  }
  fs::remove_all(old, ec);
  return {};
}

// A file of the copy, in place of what the version may hold there.
Result<> PutCopy(const std::string& dir, const std::string& rel, std::string_view bytes) {
  ::unlink(fmt::format("{}/{}", dir, rel).c_str());
  // WriteNew refuses an existing name, which is why the version's own file is unlinked before
  // this.
  return WriteNew(dir, rel, bytes, 0600);
}

// Null when this computer's platform is not in the known list, as with linux-arm64 or "unknown";
// InstallBuild then refuses the build.
const Platform* ThisKnownPlatform() {
  for (const Platform& p : KnownPlatforms()) {
    if (PlatformName(p) == ThisPlatform()) return &p;
  }
  return nullptr;
}

}  // namespace

const std::vector<Platform>& BuildPlatforms() {
  // Debian's only Go SQLite driver needs cgo, so a server cross-built for
  // another system would fail at its first query: only this one is built.
  static const std::vector<Platform> kPlatforms = {KnownPlatforms().front()};
  return kPlatforms;
}

std::string PlatformName(const Platform& p) { return fmt::format("{}-{}", p.OS, p.Arch); }

// Decided when the program is compiled. The strings have to match the form PlatformName gives,
// because ThisKnownPlatform compares the two.
std::string ThisPlatform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
  return "unknown";
#endif
}

bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The length 3 is given because the set ends in a NUL byte, which would otherwise end the
  // literal and drop out of the search.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!ziparchive::Contained(name)) return false;
  // The name must already be in its cleaned form, so one file cannot be named by two spellings and
  // slip past the duplicate check in ReadCarried.
  return ziparchive::CleanPath(name) == name;
}

// Checks an archive without writing anything. Only the version and the server recipe are inflated;
// programs and the screens recipe are noted by name, and the other entries are just held to the
// permitted names.
Result<Carried> ReadCarried(std::string_view archive) {
  auto zip = ziparchive::Archive::Open(archive);
  if (!zip) return Fail("its build cannot be read");
  ziparchive::Budget budget(kCarriedBudget);
  Carried c;
  bool screens = false;
  std::set<std::string> seen;
  const auto& entries = zip->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Plain folder entries are skipped, since parents are made as files need them. One marked as a
    // link is not skipped, so the check below refuses it; the later loops can then skip folder
    // entries by name alone.
    if (IsDirEntry(e) && !e.Symlink) continue;
    if (!BuildEntry(e.Name) || !PlainFile(e) || !seen.insert(e.Name).second) {
      return Fail(Errorf("its build holds {}, which an export never writes", CarriedQuoted(e.Name)));
    }
    if (e.Name == "version") {
      auto text = ReadEntry(*zip, i, budget);
      if (!text) return Fail(text.error());
      const std::string_view v = base::TrimSpace(*text);
      int n = 0;
      const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole trimmed text must be one positive number that fits an int: "12" with a newline
      // gives 12, while "12a", "0", "-3" and an empty text are refused.
      if (v.empty() || err != std::errc() || end != v.data() + v.size() || n <= 0) {
        return Fail("its build does not say which version it is");
      }
      c.Version = n;
    } else if (e.Name == "recipes/server.json") {
      auto text = ReadEntry(*zip, i, budget);
      if (!text) return Fail(text.error());
      const auto j = base::ParseJsonValue(*text);
      auto recipe = j.is_discarded() ? Result<Recipe>(Fail("not JSON")) : RecipeFromJson(j);
      // The order matters: Start must be known not to be empty before its front is read. The start
      // path has to be relative and contain a folder, so "bin/app" passes and "app" does not.
      if (!recipe || recipe->Start.empty() || !SafeName(recipe->Start.front()) ||
          recipe->Start.front().find('/') == std::string::npos) {
        return Fail("its build does not say how it starts");
      }
      c.Contract = recipe->Contract;
      c.Start = recipe->Start.front();
    } else if (e.Name == "recipes/screens.json") {
      screens = true;
    } else if (const Platform* p = ProgramOfEntry(e.Name)) {
      c.Programs.insert(PlatformName(*p));
    }
  }
  // Zero and the empty string still mean "not seen" here, because the branches above refuse those
  // values. Programs are not required at this point; InstallBuild looks for the one it needs.
  if (c.Version == 0 || c.Start.empty() || !screens) return Fail("its build is not whole");
  return c;
}

Result<> UnpackInto(std::string_view archive, const std::string& dir, std::uint64_t budget_bytes) {
  auto zip = ziparchive::Archive::Open(archive);
  if (!zip) return Fail("it cannot be read");
  const auto& entries = zip->Entries();
  // All names are judged before the folder is made, so an archive refused for a name leaves
  // nothing on disk.
  for (const auto& e : entries) {
    if (IsDirEntry(e) && !e.Symlink) continue;
    if (!SafeName(e.Name) || !PlainFile(e)) {
      return Fail(Errorf("it holds {}, which an export never writes", CarriedQuoted(e.Name)));
    }
  }
  // An existing folder is an error here. That also makes the clean-up below right: it removes only
  // a folder this call has made.
  if (::mkdir(dir.c_str(), 0750) != 0) return Fail(Errorf("mkdir {}: {}", dir, base::ErrnoText(errno)));
  ziparchive::Budget budget(budget_bytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (IsDirEntry(entries[i])) continue;
    auto bytes = ReadEntry(*zip, i, budget);
    Result<> put = bytes ? WriteNew(dir, entries[i].Name, *bytes, 0640) : Fail(bytes.error());
    if (!put) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return put;
    }
  }
  return {};
}

Result<> UnpackFiles(std::string_view archive, const std::string& app) {
  return UnpackInto(archive, app + "/data", kCarriedBudget);
}

// The version, both recipes and the program must be present or packing fails, while a missing
// migrations or web folder just adds no entries. The recipes are read from .kuv itself, the rest
// from .kuv/published.
Result<std::string> PackBuild(const std::string& app) {
  const std::string published = app + "/.kuv/published";
  ziparchive::Writer zip;
  auto version = ReadWhole(published + "/version");
  Result<void> added = version ? zip.Add("version", *version, true) : Result<void>(Fail(version.error()));
  if (!added) return Fail(Errorf("read the version published: {}", added.error()));
  for (const char* recipe : {"server.json", "screens.json"}) {
    auto bytes = ReadWhole(fmt::format("{}/.kuv/{}", app, recipe));
    if (!bytes) return Fail(bytes.error());
    if (auto r = zip.Add(fmt::format("recipes/{}", recipe), *bytes, true); !r) return Fail(r.error());
  }
  for (const Platform& p : BuildPlatforms()) {
    const std::string entry = ProgramEntry(p);
    auto bytes = ReadWhole(fmt::format("{}/{}", published, entry));
    Result<void> put = bytes ? zip.Add(entry, *bytes, true) : Result<void>(Fail(bytes.error()));
    if (!put) return Fail(Errorf("the build has no program for {}: {}", p.Label, put.error()));
  }
  for (const char* folder : {"server/migrations", "web/dist"}) {
    if (auto r = PackDir(zip, fmt::format("{}/{}", published, folder), fmt::format("{}/", folder)); !r) {
      return Fail(r.error());
    }
  }
  return zip.Finish();
}

// `version` is the number the build gets in this app; the number carried in the archive is checked
// but not kept.
Result<> InstallBuild(std::string_view archive, const std::string& app, int version, std::uint64_t budget_bytes) {
  auto carried = ReadCarried(archive);
  if (!carried) return Fail(carried.error());
  const Platform* here = ThisKnownPlatform();
  // Checked before anything is written, because the start file made below is a link to this
  // platform's program.
  if (here == nullptr || !carried->Programs.contains(PlatformName(*here))) {
    return Fail("its build has no program for this computer");
  }
  auto zip = ziparchive::Archive::Open(archive);
  if (!zip) return Fail("its build cannot be read");
  // Built beside the published folder so that SwapInto can rename it. What an interrupted install
  // left there is cleared first, and if that fails nothing more is done.
  const std::string fresh = app + "/.kuv/published.new";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (ec) return Fail(Errorf("remove {}: {}", fresh, ec.message()));
  if (::mkdir(fresh.c_str(), 0750) != 0) return Fail(Errorf("make {}: {}", fresh, base::ErrnoText(errno)));
  const std::string apps = fs::path(app).parent_path().string();
  ziparchive::Budget budget(budget_bytes);
  // The steps run inside a lambda so that every early return reaches the one clean-up after it.
  auto put = [&]() -> Result<> {
    const auto& entries = zip->Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = entries[i].Name;
      if (IsDirEntry(entries[i]) || name == "version") continue;
      auto bytes = ReadEntry(*zip, i, budget);
      if (!bytes) return Fail(bytes.error());
      Result<> r;
      // The recipes live in .kuv and not in the published folder, so they are written there
      // directly: "recipes/server.json" becomes ".kuv/server.json".
      if (name == "recipes/server.json" || name == "recipes/screens.json") {
        r = WriteReplacing(fmt::format("{}/.kuv/{}", app, name.substr(name.find('/') + 1)), *bytes, 0640);
      } else if (ProgramOfEntry(name) != nullptr) {
        r = PlaceProgram(apps, name, *bytes, fresh);
      } else {
        r = WriteNew(fresh, name, *bytes, 0640);
      }
      if (!r) return r;
    }
    // Done after the loop, since entries may come in any order and the program must be in place to
    // be linked. With a start of "bin/app" the file is "server/bin/app" in the published folder.
    const std::string start = fmt::format("server/{}", carried->Start);
    if (auto r = MakeParents(fresh, start); !r) return r;
    if (auto r = LinkOrCopy(fmt::format("{}/{}", fresh, ProgramEntry(*here)), fmt::format("{}/{}", fresh, start)); !r) {
      return r;
    }
    // The version is written before the swap, so a published folder put in place already says
    // which version it holds.
    if (auto r = WriteNew(fresh, "version", std::to_string(version), 0600); !r) return r;
    return SwapInto(fresh, app + "/.kuv/published");
  }();
  if (!put) fs::remove_all(fresh, ec);
  return put;
}

Result<std::string> PackSource(const std::string& app, std::string_view version) {
  // mkdtemp writes the chosen name over the Xs, so the string must be its own and changeable; from
  // here on `temp` is the real folder.
  std::string temp = (fs::temp_directory_path() / "kuv-source-XXXXXX").string();
  if (::mkdtemp(temp.data()) == nullptr) return Fail(Errorf("make {}: {}", temp, base::ErrnoText(errno)));
  auto packed = [&]() -> Result<std::string> {
    // The version's files go in first and the app's present .kuv parts are laid over them, so for
    // a path found in both, the present one is packed.
    if (auto r = WriteVersion(app, version, temp); !r) return Fail(r.error());
    if (::mkdir((temp + "/.kuv").c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("make {}/.kuv: {}", temp, base::ErrnoText(errno)));
    }
    for (const char* part : {"server.json", "screens.json", "kinds.json", "blueprints", "guide"}) {
      const std::string from = fmt::format("{}/.kuv/{}", app, part);
      struct stat st {};
      // A part the app does not have is left out without an error; one that is neither a file nor
      // a folder, such as a link, is passed over too.
      if (::lstat(from.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        auto bytes = ReadWhole(from);
        if (!bytes) return Fail(bytes.error());
        if (auto r = PutCopy(temp, fmt::format(".kuv/{}", part), *bytes); !r) return Fail(r.error());
      } else if (S_ISDIR(st.st_mode)) {
        auto copied = WalkFiles(from, "", [&](const std::string& rel, const std::string& path) -> Result<> {
          auto bytes = ReadWhole(path);
          if (!bytes) return Fail(bytes.error());
          return PutCopy(temp, fmt::format(".kuv/{}/{}", part, rel), *bytes);
        });
        if (!copied) return Fail(copied.error());
      }
    }
    ziparchive::Writer zip;
    if (auto r = PackDir(zip, temp, ""); !r) return Fail(r.error());
    return zip.Finish();
  }();
  std::error_code ec;
  // Runs whether packing worked or not. A failure to remove the folder is ignored and does not
  // spoil the result.
  fs::remove_all(temp, ec);
  return packed;
}

// Leaves out "tmp" at the top of the data folder and what lies under it; "tmpfile" and "a/tmp/x"
// are kept. A missing data folder gives an archive without entries and false for the second value.
Result<PackedFiles> PackFiles(const std::string& app) {
  ziparchive::Writer zip;
  auto added =
      PackDir(zip, app + "/data", "", [](std::string_view rel) { return rel == "tmp" || rel.starts_with("tmp/"); });
  if (!added) return Fail(added.error());
  auto bytes = zip.Finish();
  if (!bytes) return Fail(bytes.error());
  return PackedFiles{std::move(*bytes), *added > 0};
}

}  // namespace kuv::workshop
