/*
 * Remembers which folder each workspace works in, kept in memory and in workspace.json in the
 * state directory. The file is read once, on first use; after that the maps in memory answer, and
 * changes are written back as a whole document. Two locks share the work: mu_ guards the maps, and
 * save_mu_, taken first, spans a change and its write so that files land in the order of the
 * changes. Disk writes happen on a snapshot, without mu_, so a lookup need not wait for them.
 */
#include "personal/core/workspace.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "personal/core/places.h"

namespace kuv::personal {

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Accepts a positive decimal number filling the whole name: "7" and "+7" give 7, while "", "7x",
// "0", "-3" and a number too large for 64 bits give none. from_chars takes no plus sign, hence the
// prefix is removed first.
std::optional<int64_t> WorkspaceId(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || id <= 0) return std::nullopt;
  return id;
}

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

WorkspaceFolders::WorkspaceFolders(std::function<std::optional<fs::path>()> state) : state_(std::move(state)) {}

// The caller holds mu_. The flag is set before reading, so a missing or unreadable document leaves
// the maps empty and is not tried again.
void WorkspaceFolders::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto dir = state_();
  if (!dir) return;
  auto text = ReadText(*dir / "workspace.json");
  if (!text) return;
  // With exceptions off, a parse failure gives a discarded value, which the is_object() test below
  // turns away.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  if (auto it = doc.find("folders"); it != doc.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      auto id = WorkspaceId(name);
      // A bad entry is skipped alone; the others still load.
      if (!id || !value.is_string()) continue;
      std::string path = Trimmed(value.get_ref<const std::string&>());
      if (!path.empty()) folders_[*id] = std::move(path);
    }
  }
  // "folder" is a choice tied to no workspace. It waits in earlier_ until Chosen() hands it to
  // one.
  if (auto it = doc.find("folder"); it != doc.end() && it->is_string()) {
    std::string path = Trimmed(it->get_ref<const std::string&>());
    if (!path.empty()) earlier_ = std::move(path);
  }
}

std::optional<fs::path> WorkspaceFolders::Folder(int64_t workspace) {
  std::optional<std::string> found;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    if (auto it = folders_.find(workspace); it != folders_.end()) found = it->second;
  }
  // Checked on disk after mu_ is released. A folder that has vanished gives none, but its entry
  // stays and counts again if the folder returns.
  if (!found || !IsFolder(*found)) return std::nullopt;
  return fs::path(*found);
}

// The first workspace asked about that has no entry takes over the earlier choice. With "/a"
// waiting, asking for 3 stores "/a" under 3, and a later question for 5 finds none.
std::optional<fs::path> WorkspaceFolders::Chosen(int64_t workspace) {
  {
    std::unique_lock save(save_mu_);
    std::optional<Snapshot> snap;
    {
      std::lock_guard lock(mu_);
      LoadLocked();
      if (workspace > 0 && !folders_.contains(workspace) && earlier_) {
        folders_[workspace] = *earlier_;
        earlier_.reset();
        // Set only when something moved, so an ordinary lookup writes no file.
        snap = SnapshotLocked();
      }
    }
    // Unsaved, the folder is still this workspace's until the program
    // ends, and the earlier choice is moved over again at the next start.
    if (snap) {
      if (auto saved = Save(*snap); !saved) {
        fmt::print(stderr, "the working folder could not be kept for this workspace: {}\n", saved.error());
      }
    }
  }
  return Folder(workspace);
}

std::expected<std::optional<std::string>, std::string> WorkspaceFolders::Choose(int64_t workspace,
                                                                                const std::optional<fs::path>& answer) {
  // No answer is a success that changes nothing, distinct from the failures below.
  if (!answer) return std::optional<std::string>();
  if (workspace < 1) return std::unexpected("a folder is chosen for a workspace, and none was given");
  std::string path = answer->string();
  if (!IsFolder(*answer)) return std::unexpected(fmt::format("{} is not a folder", path));
  std::unique_lock save(save_mu_);
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    folders_[workspace] = path;
    snap = SnapshotLocked();
  }
  if (auto r = Save(snap); !r) return std::unexpected(r.error());
  return std::optional<std::string>(path);
}

// An unknown workspace is no failure; the document is written all the same. The earlier choice is
// left alone.
std::expected<void, std::string> WorkspaceFolders::Forget(int64_t workspace) {
  std::unique_lock save(save_mu_);
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    folders_.erase(workspace);
    snap = SnapshotLocked();
  }
  return Save(snap);
}

std::string WorkspaceFolders::Document(const std::map<int64_t, std::string>& folders,
                                       const std::optional<std::string>& earlier) {
  // nlohmann's object keeps its keys in byte order: "folder" before
  // "folders", workspace 12 before workspace 2.
  nlohmann::json doc = nlohmann::json::object();
  nlohmann::json members = nlohmann::json::object();
  for (const auto& [id, path] : folders) members[fmt::format("{}", id)] = path;
  doc["folders"] = std::move(members);
  if (earlier) doc["folder"] = *earlier;
  // A path need not be valid UTF-8, and dump() would throw on such bytes by default; `replace`
  // writes a replacement character instead.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works from the snapshot, so it needs no mu_; callers hold save_mu_. The folders are made first
// because the state directory may not exist yet.
std::expected<void, std::string> WorkspaceFolders::Save(const Snapshot& s) {
  auto dir = state_();
  if (!dir) return std::unexpected("this installation has no state directory");
  if (auto r = MakePrivateFolders(*dir); !r) return r;
  return WritePrivateFile(*dir / "workspace.json", Document(s.folders, s.earlier));
}

}  // namespace kuv::personal
