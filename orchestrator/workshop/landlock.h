// A small layer over Linux's three Landlock system calls. The C library
// headers of older systems know only the first two versions of the
// interface, so the rights and records of the later ones are defined here
// under our own names, with the kernel's values.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/uniquefd.h"

namespace kuv::workshop::landlock {

// File system rights.
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // version 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // version 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // version 5
// The rights that apply to a file (the others need a folder).
inline constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// TCP rights (version 4).
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;

// Scopes (version 6): signals and abstract unix sockets reach only
// processes in the same domain.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The interface version this kernel offers; 0 when it offers none.
int Abi();

class Ruleset {
 public:
  // A ruleset handling these rights; scopes are passed only when nonzero,
  // so older kernels accept the record.
  static base::Result<Ruleset> Create(std::uint64_t fs, std::uint64_t net, std::uint64_t scoped);

  // Grants the rights beneath the path (on a file, only its file rights).
  // A path that does not exist is skipped.
  base::Result<> AllowPath(const std::string& path, std::uint64_t rights);
  base::Result<> AllowPort(std::uint64_t port, std::uint64_t rights);
  // Confines the calling thread (and what it executes) to the ruleset;
  // no_new_privs must be set first.
  base::Result<> Restrict();

 private:
  explicit Ruleset(base::UniqueFd fd, std::uint64_t fs) : fd_(std::move(fd)), fs_(fs) {}
  base::UniqueFd fd_;
  std::uint64_t fs_;
};

}  // namespace kuv::workshop::landlock
