// The folder chosen on this computer for each workspace, kept in
// "workspace.json" in the state folder, behind the commands chosen_folder,
// choose_folder and forget_folder and the link tools' look-up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kuv::personal {

class WorkspaceFolders {
 public:
  // The state folder is read through `state` on first use (none: no file).
  explicit WorkspaceFolders(std::function<std::optional<std::filesystem::path>()> state);

  // The recorded folder when it still names an existing folder.
  std::optional<std::filesystem::path> Folder(int64_t workspace);
  // Hands an earlier version's single folder to the first workspace asking.
  std::optional<std::filesystem::path> Chosen(int64_t workspace);
  // What the folder dialog answered (none: cancelled) recorded for
  // `workspace`: the folder as text, none, or a message.
  std::expected<std::optional<std::string>, std::string> Choose(int64_t workspace,
                                                                const std::optional<std::filesystem::path>& answer);
  std::expected<void, std::string> Forget(int64_t workspace);

  // The document for a snapshot, as it is written.
  static std::string Document(const std::map<int64_t, std::string>& folders, const std::optional<std::string>& earlier);

 private:
  struct Snapshot {
    std::map<int64_t, std::string> folders;
    std::optional<std::string> earlier;
  };
  void LoadLocked();
  Snapshot SnapshotLocked() const { return {folders_, earlier_}; }
  std::expected<void, std::string> Save(const Snapshot& s);

  std::function<std::optional<std::filesystem::path>()> state_;
  std::mutex mu_;
  // Held from taking a snapshot to the end of its write, so the file never
  // goes back to an older snapshot.
  std::mutex save_mu_;
  bool loaded_ = false;
  std::map<int64_t, std::string> folders_;
  std::optional<std::string> earlier_;
};

}  // namespace kuv::personal
