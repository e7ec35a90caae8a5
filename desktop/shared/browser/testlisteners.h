// For tests: which TCP ports a browser's processes listen on.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kuv::desktop::browser::testing {

// Empty when the process has gone meanwhile: a read of its file then fails
// (ESRCH), which a file stream reports by throwing.
inline std::string ReadProcFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char block[4096];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The local addresses (as /proc/net/tcp writes them) of the TCP sockets
// listening that a process of the group opened.
inline std::vector<std::string> GroupListeners(pid_t group) {
  std::set<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadProcFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ec)) {
      std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && link.starts_with("socket:[")) sockets.insert(link.substr(8, link.size() - 9));
    }
  }
  // Sockets this process holds too were handed down to the browser by a
  // start (its own test servers' among them), not opened by it.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    std::string link = std::filesystem::read_symlink(fd.path(), gone).string();
    if (!gone && link.starts_with("socket:[")) sockets.erase(link.substr(8, link.size() - 9));
  }
  std::vector<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadProcFile(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && sockets.contains(inode)) listening.push_back(local);
    }
  }
  return listening;
}

}  // namespace kuv::desktop::browser::testing
