// Answering what a page has stopped to ask: a file chooser gets files of
// this computer, and an alert, confirmation or prompt is accepted or
// dismissed.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shared/shell/services.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/files/path.h"

namespace kuv::desktop::tools {

namespace {

// Takes what the page waits on out of its slot, leaving nothing there.
browser::PendingInteraction TakeWaiting(const PageHandle& page) {
  // A page without a record gives the empty alternative, which both callers report as nothing
  // waiting. Otherwise the exchange happens under the lock, so two calls cannot both take the same
  // chooser or dialog.
  if (!page.Record) return {};
  std::lock_guard lock(page.Record->Lock());
  return std::exchange(page.Record->Content().Waiting, std::monostate{});
}

}  // namespace

// Reduces anything unusable to 0, which CheckUploadPaths treats as no workspace: a missing key,
// text, a fraction, -3, or an unsigned number above INT64_MAX. That last case is tested before the
// cast, which would otherwise turn it negative.
int64_t WorkspaceOf(const Json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("workspace");
  if (it == args.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    return n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n) : 0;
  }
  return std::max<int64_t>(0, it->get<int64_t>());
}

// A page may be given the files of the call's workspace and the browser's
// own screenshots, never anything else of this computer: not the person's
// keys, nor the sign-ins this program keeps.
std::optional<std::string> CheckUploadPaths(const std::vector<std::string>& paths, int64_t workspace) {
  // Returns the first refusal found, or nothing when every path passes, so one bad path stops the
  // whole upload.
  for (const auto& path : paths) {
    if (path.empty() || path[0] != '/') {
      return fmt::format("{} is not an absolute path, and a browser is given absolute ones", path);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fmt::format("{} cannot be read: {}", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is a folder, not a file", path);
    std::error_code ec;
    // Resolves links and ".." before the folder tests, so a link inside the workspace is judged by
    // where it leads. If it cannot be resolved, the file stays refused.
    const fs::path canonical = fs::canonical(path, ec);
    bool allowed = false;
    if (!ec) {
      auto state = CanonicalStateDir();
      // The order carries the rule. Screenshots lie inside the state folder, so they are allowed
      // first; then the rest of that folder is ruled out, even when the workspace folder contains
      // it; only what remains is compared with the workspace.
      if (state && InFolder(canonical, *state / "browser-screenshots")) {
        allowed = true;
      } else if (!(state && InFolder(canonical, *state))) {
        if (auto folder = workspace > 0 ? WorkspaceFolder(workspace) : std::nullopt) {
          // The workspace folder is resolved too, since a canonical file path would not match a
          // root that is itself reached through a link.
          auto root = fs::canonical(*folder, ec);
          allowed = !ec && InFolder(canonical, root);
        }
      }
    }
    if (!allowed) {
      return fmt::format("{} is outside this workspace's folder, and a browser is only given files from there", path);
    }
  }
  return std::nullopt;
}

ToolResult FileUploadAction(const Json& args, const PageHandle& page) {
  auto paths = TextList(args, "paths");
  if (!paths) return ShapeError();
  // The paths are checked before the slot is emptied, so a refused path leaves the chooser waiting
  // and the call can be repeated with other files.
  if (auto refused = CheckUploadPaths(*paths, WorkspaceOf(args))) return ToolResult::BadArguments(*refused);
  auto waiting = TakeWaiting(page);
  // The pointer looks into the local variable, which therefore has to live until the last use of
  // the chooser below.
  const auto* chooser = std::get_if<browser::FileChooser>(&waiting);
  if (chooser == nullptr) return ToolResult::Failed("the page is not waiting for a file");
  if (!chooser->Multiple && paths->size() > 1) {
    return ToolResult::BadArguments(fmt::format("this field takes one file and {} were given", paths->size()));
  }
  // The files go straight to the input element the chooser belongs to, named by its backend node
  // id.
  auto sent = browser::CdpCallTimed(page.Connection, "DOM.setFileInputFiles",
                                    Json{{"files", *paths}, {"backendNodeId", chooser->BackendNodeId}}, page.SessionId);
  if (!sent) return ToolResult::Failed(sent.error().Message());
  return AnswerWithSnapshot(Json{{"uploaded", *paths}}, page);
}

ToolResult HandleDialogAction(const Json& args, const PageHandle& page) {
  auto accept = FlagField(args, "accept");
  auto text = TextField(args, "promptText");
  if (!accept || !text) return ShapeError();
  // This tests whether accept was given, not whether it is true. There is no default, so a dialog
  // is never answered by omission, and the slot is still untouched at this point.
  if (!*accept) return ToolResult::BadArguments("say whether to accept the dialog: accept is true or false");
  auto waiting = TakeWaiting(page);
  const auto* dialog = std::get_if<browser::Dialog>(&waiting);
  if (dialog == nullptr) return ToolResult::Failed("the page is not waiting on a dialog");
  Json params{{"accept", **accept}};
  // An empty promptText that was given is still sent; only an absent one is left out.
  if (*text) params["promptText"] = **text;
  auto sent = browser::CdpCallTimed(page.Connection, "Page.handleJavaScriptDialog", params, page.SessionId);
  if (!sent) return ToolResult::Failed(sent.error().Message());
  return AnswerWithSnapshot(Json{{"handled", dialog->Type}, {"message", dialog->Message}, {"accepted", **accept}},
                            page);
}

}  // namespace kuv::desktop::tools
