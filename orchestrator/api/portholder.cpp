/*
 * Finds the process behind a listening TCP port by joining two views of /proc: the socket tables
 * give the inodes of the listeners, then the open descriptors of one process after another are
 * searched for a link to one of them. The search stops at the first match. Whatever cannot be read
 * is passed over, so a missing answer can mean a lack of permission as well as a free port.
 */
#include "api/portholder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace kuv::api {
namespace {

// The inodes of the sockets listening on `port` in one of the system's
// tables (/proc/net/tcp or tcp6): "sl local rem st ... inode" with the
// local address as hex "ADDR:PORT" and the state 0A for listening.
void ListeningInodes(const char* table, int port, std::set<std::string>& out) {
  // A table that cannot be opened gives no lines and leaves the set as it was, so a system without
  // IPv6 needs no special case.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The two queue sizes are one colon-joined token and so are the timer's two values, which
    // makes the inode the tenth field.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" ends in 1F90, which is 8080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") out.insert(inode);
  }
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no terminating zero, so the length must come from its result.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool HoldsSocket(const std::string& pid, const std::set<std::string>& inodes) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    const std::string link = ReadLink(fds + "/" + e->d_name);
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8: "12345".
    // The "." and ".." entries are no links, read as empty and fail the first test.
    if (link.starts_with("socket:[") && link.ends_with("]") && inodes.contains(link.substr(8, link.size() - 9))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string CommandLine(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // Arguments end in zero bytes. The last ones are already gone, so "nc\0-l\0" becomes "nc -l"
  // without a trailing blank.
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(int port) {
  std::set<std::string> inodes;
  ListeningInodes("/proc/net/tcp", port, inodes);
  ListeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<PortHolder> holder;
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    // Processes are the entries named by digits alone, which also keeps std::stol below from
    // throwing on a word.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!HoldsSocket(pid, inodes)) continue;
    holder = PortHolder{.PID = static_cast<pid_t>(std::stol(pid)),
                        .Command = CommandLine(pid),
                        .Program = ReadLink("/proc/" + pid + "/exe"),
                        .Folder = ReadLink("/proc/" + pid + "/cwd")};
    break;
  }
  ::closedir(proc);
  return holder;
}

std::string Describe(const std::optional<PortHolder>& holder) {
  if (!holder) return "another program";
  if (holder->Command.empty()) return fmt::format("pid {}", holder->PID);
  constexpr size_t kShown = 200;
  if (holder->Command.size() > kShown)
    return fmt::format("pid {} ({}...)", holder->PID, holder->Command.substr(0, kShown));
  return fmt::format("pid {} ({})", holder->PID, holder->Command);
}

}  // namespace kuv::api
