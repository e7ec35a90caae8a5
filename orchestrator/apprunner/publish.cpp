/*
 * Assembles an app's build folders, puts them in place and reads their marks. Assemble copies the
 * outputs into a work folder, has the caller's finish function write the mark there and hands over
 * to SwapInto; PublishBuild and StageBuild differ only in mark and place. PublishStaged takes the
 * shorter way and swaps in what was staged before. Staged and BuiltAsIs answer by comparing a
 * recorded source hash with a fresh one. A mark is written before its folder is swapped in, so a
 * folder in place can be judged by it.
 */
#include "apprunner/publish.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/syserror.h"
#include "base/text.h"

namespace kuv::apprunner {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;
using workshop::ConfinedRoot;

const base::Error ErrNotBuilt = base::Error::Sentinel("the app has not been built");

namespace {

constexpr mode_t kFolderMode = 0750;

// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> ReadIfThere(const ConfinedRoot& root, std::string_view rel) {
  auto text = root.ReadFile(rel);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file becomes nothing; any other read error stays an error, so an unreadable
  // mark is not mistaken for an absent one. An empty file gives an empty string, which is not the
  // same as nothing.
  if (workshop::IsNotExist(text.error())) return std::optional<std::string>();
  return Fail(text.error());
}

Result<> RemoveIfThere(const ConfinedRoot& root, std::string_view rel) {
  auto removed = root.RemoveAll(rel);
  if (!removed && !workshop::IsNotExist(removed.error())) return removed;
  return {};
}

Result<> WriteMark(const ConfinedRoot& root, const std::string& rel, std::string_view text) {
  return root.WriteFile(rel, text, 0600, true);
}

}  // namespace

Result<> Assemble(const workshop::Target& target, const Finish& finish, std::string_view folder) {
  // Comes before anything is touched, so an app that is not built keeps its earlier build folder
  // and gets no work folder.
  if (!workshop::OutputsThere(target)) return Fail(ErrNotBuilt);
  auto root = ConfinedRoot::Open(target.Root);
  if (!root) return Fail(root.error());
  const std::string work = fmt::format("{}.new", folder);
  // What an interrupted run left in the work folder would otherwise be mixed into this build.
  if (auto removed = RemoveIfThere(*root, work); !removed) return removed;
  // Made by itself first, so that it gets 0700 and not the wider mode of the folder below it.
  if (auto made = root->MakeFolders(".kuv", 0700); !made) return made;
  if (auto made = root->MakeFolders(work, kFolderMode); !made) return made;
  std::vector<std::string> items;
  // An output "bin" is copied from "server/bin" to ".kuv/published.new/server/bin". Nothing
  // outside this list is copied, which keeps the sources out of the build.
  for (const auto& out : target.Server->Outputs) items.push_back("server/" + out);
  items.insert(items.end(), {"server/migrations", "web/dist"});
  // The failure is the one reported; a half-made folder that could not be
  // taken away rides along as a second cause (the next publish removes it
  // before it starts).
  auto failed = [&](base::Error err) -> Result<> {
    if (auto removed = root->RemoveAll(work); !removed) {
      return Fail(base::Error::Wrapping(err.Message(), {err, removed.error()}));
    }
    return Fail(std::move(err));
  };
  // Read through the confined root, never by the paths as they lie: the
  // build folder is the steps' to write, and a link a step left there
  // leads nowhere.
  for (const auto& item : items) {
    if (auto copied = workshop::CopyBuilt(*root, item, fmt::format("{}/{}", work, item)); !copied) {
      return failed(Errorf("copy {}: {}", item, copied.error()));
    }
  }
  // Runs after all copies succeeded, so the mark never stands in a half-copied folder.
  if (auto finished = finish(*root, work); !finished) return failed(finished.error());
  return SwapInto(fmt::format("{}/{}", target.Root, work), fmt::format("{}/{}", target.Root, folder));
}

Result<> SwapInto(const std::string& fresh, const std::string& folder) {
  const std::string kept = folder + ".old";
  std::error_code ec;
  // A leftover folder with files in it would make the rename below fail. Removing one that is not
  // there is no error.
  fs::remove_all(kept, ec);
  if (ec) return Fail(Errorf("remove {}: {}", kept, ec.message()));
  bool first = false;
  if (::rename(folder.c_str(), kept.c_str()) != 0) {
    // ENOENT means there is no earlier build, which is normal the first time; there is then
    // nothing to put back either.
    if (errno != ENOENT) return Fail(Errorf("keep {}: {}", folder, base::ErrnoText(errno)));
    first = true;
  }
  if (::rename(fresh.c_str(), folder.c_str()) != 0) {
    // Saved before the rename that puts the old folder back, since that call may overwrite errno.
    const int err = errno;
    if (!first) ::rename(kept.c_str(), folder.c_str());
    return Fail(Errorf("put {} in place: {}", folder, base::ErrnoText(err)));
  }
  fs::remove_all(kept, ec);
  if (ec) return Fail(Errorf("remove {}: {}", kept, ec.message()));
  return {};
}

Result<> PublishBuild(const workshop::Target& target, int64_t version) {
  return Assemble(
      target,
      [version](const ConfinedRoot& root, const std::string& work) {
        return WriteMark(root, work + "/version", std::to_string(version));
      },
      kPublished);
}

Result<> StageBuild(const workshop::Target& target) {
  // Taken before the copying, so a source edited after this point no longer matches the mark and
  // Staged answers false.
  auto hash = workshop::SourceHash(target);
  if (!hash) return Fail(hash.error());
  return Assemble(
      target,
      [&hash](const ConfinedRoot& root, const std::string& work) { return WriteMark(root, work + "/source", *hash); },
      kStaged);
}

Result<bool> Staged(const workshop::Target& target) {
  auto root = ConfinedRoot::Open(target.Root);
  if (!root) return Fail(root.error());
  auto source = ReadIfThere(*root, fmt::format("{}/source", kStaged));
  if (!source) return Fail(source.error());
  // No mark means nothing is staged: an answer of false, not an error.
  if (!*source) return false;
  auto hash = workshop::SourceHash(target);
  if (!hash) return Fail(hash.error());
  return **source == *hash;
}

Result<bool> BuiltAsIs(const workshop::Target& target) {
  auto root = ConfinedRoot::Open(target.Root);
  if (!root) return Fail(root.error());
  auto built = ReadIfThere(*root, ".kuv/built");
  if (!built) return Fail(built.error());
  if (!*built) return false;
  auto hash = workshop::SourceHash(target);
  if (!hash) return Fail(hash.error());
  // The hash alone is not enough, since outputs can be deleted without the source changing.
  return **built == *hash && workshop::OutputsThere(target);
}

Result<> PublishStaged(const std::string& app_folder, int64_t version) {
  auto root = ConfinedRoot::Open(app_folder);
  if (!root) return Fail(root.error());
  // StageBuild writes this mark last, so its presence stands for a whole staged build. Publishing
  // moves the folder away, so a second call without a new staging ends in ErrNotBuilt.
  auto source = root->Stat(fmt::format("{}/source", kStaged));
  if (!source) {
    if (workshop::IsNotExist(source.error())) return Fail(ErrNotBuilt);
    return Fail(source.error());
  }
  // Written while the folder is still the staged one, so it does not become the published one
  // without its version.
  if (auto written = WriteMark(*root, fmt::format("{}/version", kStaged), std::to_string(version)); !written) {
    return written;
  }
  return SwapInto(fmt::format("{}/{}", app_folder, kStaged), fmt::format("{}/{}", app_folder, kPublished));
}

Result<std::optional<Published>> ReadPublished(const std::string& app_folder) {
  auto root = ConfinedRoot::Open(app_folder);
  if (!root) return Fail(root.error());
  auto text = ReadIfThere(*root, fmt::format("{}/version", kPublished));
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<Published>();
  std::string_view digits = base::TrimSpace(**text);
  // One leading plus sign is accepted. A minus sign fails as a non-digit, and an empty text or a
  // lone "+" fails for want of digits.
  const bool signed_plus = digits.starts_with('+');
  if (signed_plus) digits.remove_prefix(1);
  int64_t version = 0;
  bool sound = !digits.empty();
  for (char c : digits) {
    // Tests for overflow before multiplying. At 922337203685477580 a next digit 7 still fits,
    // giving INT64_MAX, while for 8 the bound is 922337203685477579 and the number is refused.
    if (c < '0' || c > '9' || version > (INT64_MAX - (c - '0')) / 10) {
      sound = false;
      break;
    }
    version = version * 10 + (c - '0');
  }
  if (!sound) return Fail(fmt::format("read which version is published: {}", base::Quote(**text)));
  return std::optional<Published>(Published{version});
}

}  // namespace kuv::apprunner
