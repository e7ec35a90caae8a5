/*
 * Builds a Landlock ruleset through raw system calls and confines the calling thread with it.
 * Create opens the ruleset as a descriptor, AllowPath and AllowPort add rules to that descriptor,
 * and Restrict enforces it, so the rules have to be in place before Restrict. Failed calls come
 * back as errors with the errno text, but Abi reports failure as 0 and AllowPath passes over a
 * missing path.
 */
#include "workshop/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kuv::workshop::landlock {
namespace {

using base::Errorf;
using base::Fail;

// The kernel's records, laid out as it reads them.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Packed to 12 bytes as the kernel declares it; the 8-byte alignment would otherwise pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

long CreateRuleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

}  // namespace

int Abi() {
  // With this flag the kernel answers with its version number instead of a descriptor, and it
  // insists on a null record of size 0.
  const long v = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

base::Result<Ruleset> Ruleset::Create(std::uint64_t fs, std::uint64_t net, std::uint64_t scoped) {
  const RulesetAttr attr{fs, net, scoped};
  // Without scopes the record ends before them, as kernels of version 4
  // and 5 know it.
  const std::size_t size = scoped != 0 ? sizeof attr : offsetof(RulesetAttr, scoped);
  const long fd = CreateRuleset(&attr, size, 0);
  if (fd < 0) return Fail(Errorf("landlock_create_ruleset: {}", std::strerror(errno)));
  // The handled rights are kept so that AllowPath can mask with them.
  return Ruleset(base::UniqueFd(static_cast<int>(fd)), fs);
}

base::Result<> Ruleset::AllowPath(const std::string& path, std::uint64_t rights) {
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Errorf("{}: {}", path, std::strerror(errno)));
  // The kernel refuses folder rights on a file, so kReadFile | kReadDir (12) shrinks to kReadFile
  // (4) here.
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  rights &= fs_;
  // The kernel also refuses a rule that grants nothing, so this counts as success with no rule
  // added.
  if (rights == 0) return {};
  const PathBeneathAttr attr{rights, fd.Get()};
  if (::syscall(SYS_landlock_add_rule, fd_.Get(), kRulePathBeneath, &attr, 0) != 0) {
    return Fail(Errorf("landlock rule for {}: {}", path, std::strerror(errno)));
  }
  return {};
}

base::Result<> Ruleset::AllowPort(std::uint64_t port, std::uint64_t rights) {
  // Nothing is masked here: rights outside the net set given to Create make the kernel refuse the
  // rule.
  const NetPortAttr attr{rights, port};
  if (::syscall(SYS_landlock_add_rule, fd_.Get(), kRuleNetPort, &attr, 0) != 0) {
    return Fail(Errorf("landlock rule for port {}: {}", port, std::strerror(errno)));
  }
  return {};
}

base::Result<> Ruleset::Restrict() {
  // This cannot be undone; a later ruleset can only narrow the thread's access further.
  if (::syscall(SYS_landlock_restrict_self, fd_.Get(), 0) != 0) {
    return Fail(Errorf("landlock_restrict_self: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace kuv::workshop::landlock
