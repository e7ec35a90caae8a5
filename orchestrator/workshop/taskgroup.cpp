#include "workshop/taskgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>

#include "base/uniquefd.h"

namespace kuv::workshop::taskgroup {
namespace {

constexpr std::string_view kFolder = "kuv-cages";

struct Hierarchy {
  std::string Mount;
  bool V2 = false;
};

std::vector<std::string_view> Fields(std::string_view line, char by) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(by, at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool Holds(std::string_view list, std::string_view word, char by) {
  for (std::string_view w : Fields(list, by)) {
    if (w == word) return true;
  }
  return false;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteSmall(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The top of the hierarchy with the pids controller, as mounted here: the
// pids hierarchy of cgroup v1 first (beside it the v2 one holds no
// controllers), else cgroup v2.
std::optional<Hierarchy> Find() {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<Hierarchy> v2;
  for (std::string line; std::getline(in, line);) {
    // id parent dev root mount options [optional...] - type source super
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto before = Fields(std::string_view(line).substr(0, dash), ' ');
    const auto after = Fields(std::string_view(line).substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3 || before[3] != "/") continue;
    const std::string mount(before[4]);
    if (after[0] == "cgroup" && Holds(after[2], "pids", ',')) return Hierarchy{mount, false};
    if (after[0] == "cgroup2" && !v2) v2 = Hierarchy{mount, true};
  }
  return v2;
}

// The folder the groups are made in, made when it is not there; empty when
// it cannot be, with the reason in `why`.
std::string Parent(std::string* why) {
  const auto found = Find();
  if (!found) {
    *why = "this computer has no control groups with the pids controller";
    return "";
  }
  const std::string parent = fmt::format("{}/{}", found->Mount, kFolder);
  if (found->V2) {
    if (!Holds(ReadSmall(found->Mount + "/cgroup.controllers"), "pids", ' ')) {
      *why = "this computer's control groups hand no pids controller to the server";
      return "";
    }
    const std::string top = found->Mount + "/cgroup.subtree_control";
    // Only the top may hand a controller down while processes stay in it.
    if (!Holds(ReadSmall(top), "pids", ' ') && !WriteSmall(top, "+pids")) {
      *why = fmt::format("the pids controller cannot be handed down here: {}", std::strerror(errno));
      return "";
    }
  }
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = fmt::format("{} cannot be made: {}", parent, std::strerror(errno));
    return "";
  }
  if (found->V2) {
    const std::string control = parent + "/cgroup.subtree_control";
    if (!Holds(ReadSmall(control), "pids", ' ') && !WriteSmall(control, "+pids")) {
      *why = fmt::format("the pids controller cannot be handed down to {}: {}", parent, std::strerror(errno));
      return "";
    }
  }
  if (::access((parent + "/cgroup.procs").c_str(), W_OK) != 0) {
    *why = fmt::format("{} cannot be written: {}", parent, std::strerror(errno));
    return "";
  }
  return parent;
}

// Groups are named after the process that made them; those whose process
// is gone (killed before it could remove its group) and that hold nothing
// are removed.
void RemoveLeft(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(fmt::format("{}/{}", parent, name).c_str());
  }
  ::closedir(dir);
}

}  // namespace

std::string Unavailable() {
  std::string why;
  if (Parent(&why).empty()) return why;
  return "";
}

std::string Make(std::uint64_t tasks) {
  std::string why;
  const std::string parent = Parent(&why);
  if (parent.empty()) return "";
  RemoveLeft(parent);
  const std::string group = fmt::format("{}/{}", parent, ::getpid());
  if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return "";
  if (!WriteSmall(group + "/pids.max", std::to_string(tasks))) {
    ::rmdir(group.c_str());
    return "";
  }
  return group;
}

bool Join(const std::string& group) { return WriteSmall(group + "/cgroup.procs", "0"); }

void Remove(const std::string& group) {
  for (int i = 0; i < 200; ++i) {
    if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    ::usleep(10000);
  }
}

}  // namespace kuv::workshop::taskgroup
