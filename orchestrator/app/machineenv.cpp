// The person's computer as their chat application reports it: read from
// its JSON form and bounded before it reaches a prompt.
#include "app/turninputs.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kuv::app {

namespace {

// Without control characters (C0, DEL, C1, line and paragraph separators)
// and invalid bytes, and at most `bound` code points.
std::string Clean(std::string_view text, size_t bound) {
  std::string out;
  size_t kept = 0;
  // The loop advances i itself, by one byte or by a whole character. Only kept characters count
  // toward the bound: with a bound of 3, "a\nbcd" gives "abc".
  for (size_t i = 0; i < text.size() && kept < bound;) {
    char32_t r = 0;
    const size_t n = base::DecodeRune(text, i, r);
    // Skipping a single byte lets decoding pick up at the next valid character, and keeps the loop
    // from standing still.
    if (n == 0) {
      ++i;
      continue;
    }
    const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
    if (!control) {
      out.append(text.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

// The bound counts entries kept, so blank ones take no place. An entry is trimmed only for the
// blank test and is stored with its outer blanks.
std::vector<std::string> CleanList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (out.size() == kMachineListBound) break;
    std::string c = Clean(item, kMachineEntryBound);
    if (!base::TrimSpace(c).empty()) out.push_back(std::move(c));
  }
  return out;
}

// A missing key or a null leaves out as it was; any other type fails with the key's name.
base::Result<void> Text(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(base::Errorf("{}: not a text", key));
  out = it->get<std::string>();
  return {};
}

// Appends to out, so entries read before a wrong one remain there when it fails.
base::Result<void> List(const base::Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::Errorf("{}: not a list", key));
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Fail(base::Errorf("{}: not a list of texts", key));
    out.push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

// Stops at the first wrong field, with those before it already set in env, so a caller should not
// use env after a failure. Lengths are not checked here; Bounded does that.
base::Result<void> FromJson(const base::Json& j, MachineEnv& env) {
  if (!j.is_object()) return base::Fail(base::Error("machine: not a JSON object"));
  for (auto [key, field] : {std::pair{"os", &env.OS},
                            {"arch", &env.Arch},
                            {"name", &env.Name},
                            {"shell", &env.Shell},
                            {"path_separator", &env.PathSeparator},
                            {"line_ending", &env.LineEnding},
                            {"home", &env.Home}}) {
    if (auto r = Text(j, key, *field); !r) return r;
  }
  if (auto it = j.find("case_sensitive_paths"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::Error("case_sensitive_paths: not true or false"));
    env.CaseSensitivePaths = it->get<bool>();
  }
  if (auto r = List(j, "has", env.Has); !r) return r;
  return List(j, "missing", env.Missing);
}

// Works on a copy and leaves env untouched.
MachineEnv Bounded(const MachineEnv& env) {
  MachineEnv out;
  out.OS = Clean(env.OS, kMachineTextBound);
  out.Arch = Clean(env.Arch, kMachineTextBound);
  out.Name = Clean(env.Name, kMachineTextBound);
  out.Shell = Clean(env.Shell, kMachineTextBound);
  out.PathSeparator = Clean(env.PathSeparator, kMachineTextBound);
  out.CaseSensitivePaths = env.CaseSensitivePaths;
  // Only the two line-ending characters mean anything here.
  for (char c : env.LineEnding.substr(0, 2)) {
    // Clean would drop both characters as control characters, so the line ending is filtered here
    // instead. Only its first two bytes are looked at: "\r\nx" gives "\r\n", and "x\n" gives "\n".
    if (c == '\r' || c == '\n') out.LineEnding += c;
  }
  out.Home = Clean(env.Home, kMachinePathBound);
  out.Has = CleanList(env.Has);
  out.Missing = CleanList(env.Missing);
  return out;
}

}  // namespace kuv::app
