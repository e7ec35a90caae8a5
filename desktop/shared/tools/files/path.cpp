/*
 * Turns the path argument of a tool into a filesystem path, and turns paths back into valid UTF-8
 * for answers. ResolveFileArgument runs the full chain: ResolveToolPath trims the argument and
 * joins a relative one to the folder from RequireWorkspaceFolder, then RefuseOwnData compares the
 * canonical form with the state folder. ResolveToolPath and ResolveToolFolder leave that last
 * comparison to their callers. The workspace and state folders are asked for anew on each call and
 * not kept here.
 */
#include "shared/tools/files/path.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "shared/shell/services.h"

namespace kuv::desktop {

namespace {

constexpr std::string_view kNoWorkspace =
    "the gateway did not say which workspace this is for, so there is no folder to work in. It is older than "
    "this chat application and needs updating.";
constexpr std::string_view kNoFolder =
    "no folder has been chosen for this workspace on this computer yet. The person can choose one in the chat "
    "application, and a relative path is measured from it.";

// The length of the valid prefix of the ill-formed sequence at `i`, at
// least one byte.
size_t IllFormedLength(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  // Bytes from 0x80 to 0xC1 start no well-formed sequence and get 1. Bytes above 0xF4 fall into
  // the 0xE0 arm here, so the next line puts them back to 1.
  size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
  if (lead > 0xF4) need = 1;
  size_t n = 1;
  while (n < need && i + n < s.size()) {
    auto c = static_cast<unsigned char>(s[i + n]);
    // The second byte has a narrower range after four leads, which shuts out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4). For E2 82 followed by "z" the loop
    // takes 82, stops at "z" and answers 2.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (n == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

size_t AppendLossy(std::string& out, std::string_view bytes, bool final) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t run = base::AsciiRun(bytes, i);
    if (run > 0) {
      out.append(bytes.substr(i, run));
      i += run;
      continue;
    }
    char32_t r = 0;
    if (size_t n = base::DecodeRune(bytes, i, r); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    size_t n = IllFormedLength(bytes, i);
    // "ab" E2 82 answers 2 here, and the caller must put E2 82 in front of the next piece.
    if (!final && i + n == bytes.size()) break;  // may go on in the next piece
    out += "\xEF\xBF\xBD";
    i += n;
  }
  return i;
}

std::string LossyText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendLossy(out, bytes, true);
  return out;
}

std::string_view TrimEnd(std::string_view text) {
  auto trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  // The end is measured from the start of the original text, so leading white space stays. This
  // needs TrimSpace to answer a view into the same buffer.
  return text.substr(0, static_cast<size_t>(trimmed.data() + trimmed.size() - text.data()));
}

base::Result<fs::path> RequireWorkspaceFolder(int64_t workspace) {
  if (workspace <= 0) return base::Fail(base::Errorf("{}", kNoWorkspace));
  auto folder = WorkspaceFolder(workspace);
  if (!folder) return base::Fail(base::Errorf("{}", kNoFolder));
  return *folder;
}

base::Result<fs::path> ResolveToolPath(std::string_view path, int64_t workspace) {
  auto trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(base::Errorf("give the path of the file"));
  // Returned before the workspace is looked at, so an absolute path resolves even with workspace
  // 0.
  if (trimmed.front() == '/') return fs::path(std::string(trimmed));
  auto folder = RequireWorkspaceFolder(workspace);
  if (!folder) return base::Fail(folder.error());
  // The join is done on text, so ".." and "~" stay as written: "../notes.txt" under /w becomes
  // /w/../notes.txt.
  std::string joined = folder->native();
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += trimmed;
  return fs::path(std::move(joined));
}

base::Result<fs::path> ResolveToolFolder(std::string_view folder, int64_t workspace) {
  if (base::TrimSpace(folder).empty()) return RequireWorkspaceFolder(workspace);
  auto resolved = ResolveToolPath(folder, workspace);
  if (!resolved) return resolved;
  // With an error_code is_directory answers false where it would throw, so a missing folder and a
  // plain file get the same sentence.
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec)) {
    return base::Fail(base::Errorf("{} is not a folder on this computer", LossyText(resolved->native())));
  }
  return resolved;
}

std::string ShownPath(const fs::path& path, const std::optional<fs::path>& base) {
  if (base) {
    auto p = path.begin();
    auto b = base->begin();
    // A trailing "/" on either side is an empty last element, not a name.
    auto base_end = base->end();
    // Without this step back, base /w/ would keep an empty element that /w/x.ts cannot match. The
    // root "/" has no such element, hence the test for a relative part.
    if (b != base_end && !base->empty() && base->native().back() == '/' && base->has_relative_path()) --base_end;
    while (b != base_end && p != path.end() && *b == *p) {
      ++b;
      ++p;
    }
    // The base must be used up entirely: for /a/work and /a/workshop/x.ts the loop stops at
    // "workshop", and the path is shown whole.
    if (b == base_end) {
      std::string rest;
      for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!rest.empty()) rest += '/';
        rest += p->native();
      }
      return LossyText(rest);
    }
  }
  return LossyText(path.native());
}

std::optional<fs::path> CanonicalStateDir() {
  auto state = StateDir();
  if (!state) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(*state, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool InFolder(const fs::path& canonical, const fs::path& folder) {
  // Whole elements are compared, and a trailing "/" on the folder leaves one empty element that is
  // let pass. Links and ".." are not resolved here, so both sides must already be canonical.
  auto [f, c] = std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

std::optional<ToolResult> RefuseOwnData(const fs::path& path) {
  auto state = CanonicalStateDir();
  if (!state) return std::nullopt;
  std::error_code ec;
  // Links and ".." in the existing part are resolved, so a link into the state folder is caught,
  // and a file yet to be created can be checked too.
  auto canonical = fs::weakly_canonical(path, ec);
  if (ec || !InFolder(canonical, *state)) return std::nullopt;
  return ToolResult::Denied(
      fmt::format("{} is in this program's own data folder, which the tools do not open", LossyText(path.native())));
}

std::expected<fs::path, ToolResult> ResolveFileArgument(std::string_view path, int64_t workspace) {
  auto resolved = ResolveToolPath(path, workspace);
  if (!resolved) return std::unexpected(ToolResult::BadArguments(resolved.error().Message()));
  if (auto refusal = RefuseOwnData(*resolved)) return std::unexpected(std::move(*refusal));
  return std::move(*resolved);
}

}  // namespace kuv::desktop
