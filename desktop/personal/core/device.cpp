/*
 * Describes this computer as JSON for a phone's turn: a lasting device id, the machine's
 * environment and tools, the time zone and, when there is one, the working folder.
 * PhoneTurnContext gathers the parts and DescribeComputer joins them, leaving out keys whose value
 * is unknown. Making and keeping the id is serialised by one mutex. The rest is read afresh on
 * each call, so a newly installed tool or a changed zone shows up without a restart.
 */
#include "personal/core/device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/text.h"
#include "personal/core/loginpath.h"
#include "personal/core/places.h"
#include "shared/tools/info/info.h"

namespace kuv::personal {

namespace {

// Serialises the making of a new id, so that two first callers agree.
std::mutex g_device_mu;

std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string NewDeviceId() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) == 0) return Hex(bytes, sizeof bytes);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at zero so that a clock set before 1970 cannot sign-extend into the upper half, where
  // the process id goes.
  auto ns = static_cast<unsigned __int128>(std::max<int64_t>(0, std::chrono::nanoseconds(since).count()));
  // The shift puts the process id in the top 32 bits, clear of the present time, which fits in the
  // low 64. Process 4660 (0x1234) gives an id starting "0000123400000000", so both sources yield
  // 32 hex digits.
  ns ^= static_cast<unsigned __int128>(::getpid()) << 96;
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(ns >> 64), static_cast<uint64_t>(ns));
}

// `text` with every byte that begins no valid UTF-8 sequence as U+FFFD.
std::string Lossy(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(static_cast<unsigned char>(text[i]));
    if (n > 1 && i + n <= text.size() && base::ValidUTF8(text.substr(i, n))) {
      out.append(text.substr(i, n));
      i += n;
    } else if (n == 1 && static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the claimed length, so a good character right after a broken
      // lead byte is kept: "\xC3(" becomes U+FFFD and "(".
      ++i;
    }
  }
  return out;
}

// A variable that is set but empty gives an empty string, not nullopt; callers that treat the two
// alike must test for it.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// The order here is also the order of the names in both the "has" and the "missing" list.
const std::vector<std::string>& ProfileTools() {
  static const std::vector<std::string> tools = {
      "bash", "zsh",    "pwsh", "powershell", "python3", "python", "node",  "deno",   "bun",  "ruby", "perl", "php",
      "java", "dotnet", "go",   "cargo",      "git",     "make",   "cmake", "docker", "npm",  "pnpm", "yarn", "gradle",
      "mvn",  "rg",     "fd",   "grep",       "sed",     "awk",    "jq",    "curl",   "wget", "tar",  "ssh"};
  return tools;
}

// Without a state folder nothing is stored and each call returns a different id. A file without a
// usable id, even one holding just blanks, is written anew.
std::string LoadDeviceId(const std::optional<std::filesystem::path>& state) {
  // Held from the read to the write: a second caller then finds the file the first one wrote
  // instead of making another id.
  std::lock_guard lock(g_device_mu);
  if (state) {
    if (auto text = ReadText(*state / "device.json")) {
      auto doc = nlohmann::json::parse(*text, nullptr, false);
      if (doc.is_object() && doc.contains("device_id") && doc["device_id"].is_string()) {
        std::string id(TrimSpace(doc["device_id"].get<std::string>()));
        if (!id.empty()) return id;
      }
    }
  }
  std::string id = NewDeviceId();
  if (state) {
    std::error_code ec;
    std::filesystem::create_directories(*state, ec);
    // An identity that is not kept is a new device at the next start: the
    // person's phones would have to be paired again.
    auto kept = ec ? std::expected<void, std::string>(std::unexpected(ec.message()))
                   : WritePrivateFile(*state / "device.json", nlohmann::json{{"device_id", id}}.dump());
    if (!kept) fmt::print(stderr, "this computer's device id could not be kept: {}\n", kept.error());
  }
  return id;
}

std::vector<std::string> ToolsOnPath(const std::vector<std::filesystem::path>& folders, bool present) {
  std::vector<std::string> out;
  for (const auto& name : ProfileTools()) {
    bool found = false;
    for (const auto& folder : folders) {
      std::string dir = folder.string();
      // An empty folder stands for the current directory, as in PATH, so the bare name is tried.
      // The slash test turns "/" into "/git", not "//git".
      std::string candidate = dir.empty() ? name : dir.ends_with('/') ? dir + name : fmt::format("{}/{}", dir, name);
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file counts, while a folder of that
      // name does not.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = true;
        break;
      }
    }
    // Calling with true and then with false splits the list in two, provided the folders do not
    // change in between.
    if (found == present) out.push_back(name);
  }
  return out;
}

MachineEnv CollectMachineEnv(const std::vector<std::filesystem::path>& folders) {
  MachineEnv env;
  env.os = "linux";
  env.arch = BuildArch();
  env.name = desktop::ComputerName();
  auto shell = Env("SHELL");
  // A shell path that is not valid UTF-8 is dropped for the default, since replacing its bytes
  // would name another file; the home folder below is repaired instead.
  env.shell = shell && base::ValidUTF8(*shell) ? *shell : "/bin/sh";
  env.path_separator = "/";
  env.case_sensitive_paths = true;
  env.line_ending = "\n";
  auto home = Env("HOME");
  if (!home || home->empty()) home = Env("USERPROFILE");
  env.home = home && !home->empty() ? Lossy(*home) : "";
  env.has = ToolsOnPath(folders, true);
  env.missing = ToolsOnPath(folders, false);
  return env;
}

// The ordered type keeps the keys as written here; DescribeComputer converts to plain json, which
// sorts them.
nlohmann::ordered_json MachineEnvJson(const MachineEnv& env) {
  return {{"os", env.os},
          {"arch", env.arch},
          {"name", env.name},
          {"shell", env.shell},
          {"path_separator", env.path_separator},
          {"case_sensitive_paths", env.case_sensitive_paths},
          {"line_ending", env.line_ending},
          {"home", env.home},
          {"has", env.has},
          {"missing", env.missing}};
}

// Tries TZ, then the target of the localtime link, then the timezone file. `root` moves just the
// two files; TZ comes from the process in any case.
std::optional<std::string> SystemTimeZone(const std::filesystem::path& root) {
  auto usable = [](std::string_view name) -> std::optional<std::string> {
    name = TrimSpace(name);
    // POSIX allows a leading colon in TZ, so ":Europe/Paris" gives "Europe/Paris".
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty() || name.size() > 64 || !base::ValidUTF8(name)) return std::nullopt;
    return std::string(name);
  };
  if (auto tz = Env("TZ")) {
    if (auto name = usable(*tz)) return name;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(root / "etc/localtime", ec);
  if (!ec) {
    std::string link = target.lexically_normal().string();
    if (auto at = link.find("zoneinfo/"); at != std::string::npos) {
      // Nine is the length of "zoneinfo/": "../usr/share/zoneinfo/Europe/Paris" gives
      // "Europe/Paris". When localtime is a plain file, read_symlink sets the error and the
      // timezone file decides.
      if (auto name = usable(std::string_view(link).substr(at + 9))) return name;
    }
  }
  if (auto text = ReadText(root / "etc/timezone")) return usable(*text);
  return std::nullopt;
}

nlohmann::json DescribeComputer(const std::string& device_id, const std::optional<std::filesystem::path>& folder,
                                const std::optional<std::string>& timezone, const MachineEnv& env) {
  nlohmann::json out = {{"device_id", device_id}, {"machine", nlohmann::json(MachineEnvJson(env))}};
  std::error_code ec;
  // With the error code passed in, a folder that is gone or cannot be examined gives false instead
  // of throwing, and the key is left out.
  if (folder && std::filesystem::is_directory(*folder, ec)) out["working_folder"] = folder->string();
  if (timezone) out["timezone"] = *timezone;
  return out;
}

nlohmann::json PhoneTurnContext(const std::filesystem::path& state, const FolderLookup& folder, int64_t workspace) {
  std::optional<std::filesystem::path> chosen;
  // Both an empty lookup function, which would throw if called, and a workspace number of zero or
  // less mean that no folder is chosen.
  if (folder && workspace > 0) chosen = folder(workspace);
  return DescribeComputer(LoadDeviceId(state), chosen, SystemTimeZone(), CollectMachineEnv(SearchPathDirs()));
}

}  // namespace kuv::personal
