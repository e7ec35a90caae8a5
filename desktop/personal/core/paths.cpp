/*
 * Answers the pages' path commands by working on path text with std::filesystem. Apart from the
 * current folder read for "resolve" and the lookup through `folder_of`, nothing asks the disk, so
 * a path need not exist and symbolic links are not followed. Each branch checks its own arguments
 * and returns either JSON or a sentence of refusal, and paths go out through Shown, which gives
 * them one spelling.
 */
#include "personal/core/paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "personal/core/commandargs.h"

#include "shared/tools/files/path.h"

namespace kuv::personal {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One element that is not a string refuses the whole list; an empty list is accepted.
std::expected<std::vector<std::string>, std::string> Texts(const std::string& command, const json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array())
    return std::unexpected(ArgumentError(command, "paths", "expected a sequence"));
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return std::unexpected(ArgumentError(command, "paths", "expected a sequence of strings"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// A path as the page reads it: lexically normal, without a final "/"
// (except the root), "." for nothing at all.
json Shown(const fs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return desktop::LossyText(s);
}

}  // namespace

std::expected<json, std::string> RunPathCommand(const std::string& command, const json& args,
                                                const FolderOf& folder_of) {
  if (command == "resolve_directory") {
    auto name = TextArgument(command, args, "directory");
    if (!name) return std::unexpected(name.error());
    // Checked before the lookup, so `folder_of` is asked for known names and a misspelt one is
    // answered with the full list.
    if (std::find(std::begin(kFolderNames), std::end(kFolderNames), *name) == std::end(kFolderNames)) {
      std::string known;
      for (auto n : kFolderNames) known += fmt::format("{}{}", known.empty() ? "" : ", ", n);
      return std::unexpected(fmt::format("there is no folder named \"{}\"; the names are {}", *name, known));
    }
    // An empty `folder_of` counts as a computer without the folder.
    auto folder = folder_of ? folder_of(*name) : std::nullopt;
    if (!folder) return std::unexpected(fmt::format("this computer has no {} folder", *name));
    fs::path out = *folder;
    if (auto sub = args.find("path"); sub != args.end() && !sub->is_null()) {
      if (!sub->is_string()) return std::unexpected(ArgumentError(command, "path", "expected a string"));
      // Normalising first shows where the path really leads: "a/../b" is "b" and stays inside,
      // "a/../../b" is "../b" and is refused. An absolute path must be refused as well, since `/=`
      // would let it replace the folder.
      fs::path rel = sub->get<std::string>();
      // Inside the folder only: a page asks for a place within it.
      if (rel.is_absolute() ||
          (rel.lexically_normal().begin() != rel.lexically_normal().end() && *rel.lexically_normal().begin() == "..")) {
        return std::unexpected(fmt::format("{} is not a place inside the {} folder", rel.string(), *name));
      }
      out /= rel;
    }
    return Shown(out);
  }
  if (command == "join" || command == "resolve") {
    auto parts = Texts(command, args);
    if (!parts) return std::unexpected(parts.error());
    fs::path out;
    // "resolve" is "join" started from the current folder; if that cannot be read, the parts are
    // joined onto nothing.
    if (command == "resolve") {
      std::error_code ec;
      out = fs::current_path(ec);
    }
    // An absolute part discards what came before: "/a", "b", "/c" gives "/c".
    for (const auto& p : *parts) out /= p;
    return Shown(out);
  }
  auto path = TextArgument(command, args, "path");
  if (!path) return std::unexpected(path.error());
  const fs::path p = fs::path(*path).lexically_normal();
  if (command == "normalize") return Shown(*path);
  if (command == "is_absolute") return json(fs::path(*path).is_absolute());
  if (command == "dirname") {
    // Shown takes the final "/" off first; with it, the parent of "/a/b/" would be "/a/b" instead
    // of "/a". The root and a single relative name have no parent to give.
    fs::path shown = fs::path(Shown(p).get<std::string>());
    if (!shown.has_parent_path() || shown == shown.root_path()) {
      return std::unexpected(fmt::format("{} has no parent folder", *path));
    }
    return Shown(shown.parent_path());
  }
  fs::path name = fs::path(Shown(p).get<std::string>()).filename();
  if (command == "extname") {
    // The rules are those of std::filesystem: "a.tar.gz" gives "gz", while ".profile" has no
    // extension and "a." has an empty one, so both are refused.
    if (!name.has_extension() || name.extension() == ".")
      return std::unexpected(fmt::format("{} has no extension", *path));
    return desktop::LossyText(name.extension().native().substr(1));
  }
  if (command == "basename") {
    if (name.empty() || name == "." || name == "..") return std::unexpected(fmt::format("{} names no file", *path));
    std::string base = desktop::LossyText(name.native());
    if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const std::string& e = ext->get_ref<const std::string&>();
      // The ending is cut only from a longer name, so ".txt" without ".txt" stays ".txt" and never
      // becomes empty.
      if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
    }
    return base;
  }
  return std::unexpected(fmt::format("Command {} not found", command));
}

}  // namespace kuv::personal
