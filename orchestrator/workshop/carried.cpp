#include "workshop/carried.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "workshop/recipe.h"
#include "ziparchive/ziparchive.h"

namespace kuv::workshop {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kTooLarge = "it is larger than KUV takes";

std::string Quoted(std::string_view s) { return base::Json(std::string(s)).dump(); }

bool IsDirEntry(const ziparchive::Entry& e) { return e.Name.ends_with("/"); }

// Archives come from other installations: an entry the archive marks as a
// link, device or pipe is never taken for a file.
bool PlainFile(const ziparchive::Entry& e) { return e.Regular && !e.Symlink; }

std::string ProgramEntry(const Platform& p) {
  return fmt::format("programs/{}/{}", PlatformName(p), std::string_view(p.OS) == "windows" ? "server.exe" : "server");
}

// Every platform a carried build may name, this build's own first.
const std::vector<Platform>& KnownPlatforms() {
  static const std::vector<Platform> kAll = {{"linux", "amd64", "Linux (x86-64)"},
                                             {"darwin", "arm64", "Mac with Apple silicon"},
                                             {"darwin", "amd64", "Mac with Intel"},
                                             {"windows", "amd64", "Windows"}};
  return kAll;
}

const Platform* ProgramOfEntry(std::string_view name) {
  for (const Platform& p : KnownPlatforms()) {
    if (name == ProgramEntry(p)) return &p;
  }
  return nullptr;
}

bool BuildEntry(std::string_view name) {
  if (!SafeName(name)) return false;
  if (name == "version" || name == "recipes/server.json" || name == "recipes/screens.json") return true;
  if (ProgramOfEntry(name) != nullptr) return true;
  constexpr std::string_view kMigrations = "server/migrations/";
  if (name.starts_with(kMigrations)) {
    const std::string_view file = name.substr(kMigrations.size());
    return file.find('/') == std::string_view::npos && file.size() >= 4 && file.ends_with(".sql");
  }
  return name.starts_with("web/dist/");
}

// The entry's bytes, every inflated byte counted against the budget.
Result<std::string> ReadEntry(const ziparchive::Archive& zip, std::size_t index, ziparchive::Budget& budget) {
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
  for (std::size_t at = rel.find('/'); at != std::string_view::npos; at = rel.find('/', at + 1)) {
    const std::string folder = fmt::format("{}/{}", dir, rel.substr(0, at));
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
      return Fail(Errorf("make {}: {}", folder, base::ErrnoText(errno)));
    }
  }
  return {};
}

Result<> WriteNew(const std::string& dir, std::string_view rel, std::string_view bytes, mode_t mode) {
  if (auto r = MakeParents(dir, rel); !r) return r;
  const std::string path = fmt::format("{}/{}", dir, rel);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

const std::vector<Platform>& BuildPlatforms() {
  // Debian's only Go SQLite driver needs cgo, so a server cross-built for
  // another system would fail at its first query: only this one is built.
  static const std::vector<Platform> kPlatforms = {KnownPlatforms().front()};
  return kPlatforms;
}

std::string PlatformName(const Platform& p) { return fmt::format("{}-{}", p.OS, p.Arch); }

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
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!ziparchive::Contained(name)) return false;
  return ziparchive::CleanPath(name) == name;
}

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
    if (IsDirEntry(e) && !e.Symlink) continue;
    if (!BuildEntry(e.Name) || !PlainFile(e) || !seen.insert(e.Name).second) {
      return Fail(Errorf("its build holds {}, which an export never writes", Quoted(e.Name)));
    }
    if (e.Name == "version") {
      auto text = ReadEntry(*zip, i, budget);
      if (!text) return Fail(text.error());
      const std::string_view v = base::TrimSpace(*text);
      int n = 0;
      const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || err != std::errc() || end != v.data() + v.size() || n <= 0) {
        return Fail("its build does not say which version it is");
      }
      c.Version = n;
    } else if (e.Name == "recipes/server.json") {
      auto text = ReadEntry(*zip, i, budget);
      if (!text) return Fail(text.error());
      const auto j = base::Json::parse(*text, nullptr, false);
      auto recipe = j.is_discarded() ? Result<Recipe>(Fail("not JSON")) : RecipeFromJson(j);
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
  if (c.Version == 0 || c.Start.empty() || !screens) return Fail("its build is not whole");
  return c;
}

Result<> UnpackInto(std::string_view archive, const std::string& dir, std::uint64_t budget_bytes) {
  auto zip = ziparchive::Archive::Open(archive);
  if (!zip) return Fail("it cannot be read");
  const auto& entries = zip->Entries();
  for (const auto& e : entries) {
    if (IsDirEntry(e) && !e.Symlink) continue;
    if (!SafeName(e.Name) || !PlainFile(e)) {
      return Fail(Errorf("it holds {}, which an export never writes", Quoted(e.Name)));
    }
  }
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

}  // namespace kuv::workshop
