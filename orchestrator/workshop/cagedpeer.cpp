#include "workshop/cagedpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "workshop/cage.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;

// The far end as /proc/net/tcp and /proc/net/tcp6 print local addresses:
// each 32-bit word of the address in the machine's order, then the port.
// An IPv4 address is looked for in both tables (an IPv6 socket may hold
// it, mapped).
std::vector<std::string> TableForms(std::string_view peer) {
  const auto colon = peer.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string host(peer.substr(0, colon));
  const int port = std::atoi(std::string(peer.substr(colon + 1)).c_str());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string tail = fmt::format(":{:04X}", port);
  auto words = [](const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 4) {
      std::uint32_t w = 0;
      std::memcpy(&w, bytes + i, 4);
      out += fmt::format("{:08X}", w);
    }
    return out;
  };
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return {words(v6.s6_addr, 16) + tail};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return {};
  std::array<unsigned char, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::memcpy(mapped.data() + 12, &v4, 4);
  return {words(reinterpret_cast<const unsigned char*>(&v4), 4) + tail, words(mapped.data(), 16) + tail};
}

// The inodes of the sockets whose local end is one of `forms`.
std::vector<std::string> Sockets(const std::vector<std::string>& forms) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inode.empty() || inode == "0") continue;
      for (const auto& form : forms) {
        if (local == form) inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

bool IsNumber(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The processes that hold one of the sockets.
std::vector<int> Holders(const std::vector<std::string>& inodes) {
  std::vector<std::string> links;
  for (const auto& inode : inodes) links.push_back(fmt::format("socket:[{}]", inode));
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (!IsNumber(name)) continue;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(fd.path(), lec).string();
      if (lec) continue;
      if (std::find(links.begin(), links.end(), target) != links.end()) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int ParentOf(int pid) {
  std::istringstream status(ReadAll(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("PPid:")) return std::atoi(line.c_str() + 5);
  }
  return 0;
}

// Whether the process or one of its ancestors is a copy of the server that
// started a caged program (its command line is "PROGRAM --kuv-cage ...").
bool Caged(int pid) {
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    const std::string cmdline = ReadAll(fmt::format("/proc/{}/cmdline", pid));
    const auto first_end = cmdline.find('\0');
    if (first_end != std::string::npos) {
      const std::string_view rest = std::string_view(cmdline).substr(first_end + 1);
      if (rest.substr(0, rest.find('\0')) == kCageArgument) return true;
    }
    pid = ParentOf(pid);
  }
  return false;
}

}  // namespace

bool FromCage(std::string_view peer) {
  const std::vector<std::string> inodes = Sockets(TableForms(peer));
  if (inodes.empty()) return false;
  const std::vector<int> holders = Holders(inodes);
  if (holders.empty()) return true;
  return std::any_of(holders.begin(), holders.end(), Caged);
}

}  // namespace kuv::workshop
