#include "workshop/cage.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/jsonenc.h"
#include "base/uniquefd.h"
#include "workshop/cagenet.h"
#include "workshop/landlock.h"
#include "workshop/taskgroup.h"

namespace kuv::workshop {
namespace {

using base::Errorf;
using base::Fail;

constexpr std::string_view kUnavailable =
    "This computer cannot keep apps apart from the rest of it, so it does not run them.";

// TCP rules came with version 4, and the scopes that keep signals and
// abstract unix sockets inside the cage with version 6; an older Landlock
// could not keep a caged process off the ports of the databases and of other
// apps, or off the server's own processes.
constexpr int kLeastAbi = 6;

// What every caged process may read: the system's programs, libraries and
// settings, and the kernel's own views. Everything else (home folders, /tmp,
// /var, /run, the state folder, other apps) is shut unless the cage opens it.
constexpr std::array<std::string_view, 8> kSystemReads = {"/usr",   "/bin",  "/sbin", "/lib",
                                                          "/lib64", "/proc", "/sys",  "/dev"};

// What of /etc no app or build needs and some would gain by: the password
// hashes, the rules of who may become root, and this computer's private keys.
constexpr std::array<std::string_view, 9> kHiddenSettings = {
    "shadow", "shadow-", "gshadow", "gshadow-", "sudoers", "sudoers.d", "ssh", "ssl/private", "security/opasswd"};

constexpr std::uint64_t kRead = landlock::kReadFile | landlock::kReadDir;
constexpr std::uint64_t kWrite = landlock::kWriteFile | landlock::kRemoveDir | landlock::kRemoveFile |
                                 landlock::kMakeChar | landlock::kMakeDir | landlock::kMakeReg | landlock::kMakeSock |
                                 landlock::kMakeFifo | landlock::kMakeBlock | landlock::kMakeSym | landlock::kRefer |
                                 landlock::kTruncate;
// Device ioctls are left unhandled: which devices may be opened at all is
// what the read and write rules decide.
constexpr std::uint64_t kHandledFs = landlock::kExecute | kRead | kWrite;

bool SeccompWorks() {
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// The ELF interpreter the program names, empty when it names none (a
// static program, a script, a file that cannot be read).
std::string Interpreter(const std::string& program) {
  base::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  Elf64_Ehdr eh{};
  if (::pread(fd.Get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return "";
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return "";
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 4096) return "";
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const auto at = static_cast<off_t>(eh.e_phoff + i * sizeof ph);
    if (::pread(fd.Get(), &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return "";
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz == 0 || ph.p_filesz > 4096) return "";
    std::string path(ph.p_filesz, '\0');
    if (::pread(fd.Get(), path.data(), path.size(), static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(path.size())) {
      return "";
    }
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return "";
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

// /etc whole but for what kHiddenSettings names: a Landlock rule can only
// open, so each other entry is opened on its own.
base::Result<> AllowSettings(landlock::Ruleset& rules, const std::string& etc, const std::string& under) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(etc, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string rel = under.empty() ? name : fmt::format("{}/{}", under, name);
    const bool hidden = std::find(kHiddenSettings.begin(), kHiddenSettings.end(), rel) != kHiddenSettings.end();
    if (hidden) continue;
    const bool holds_hidden = std::any_of(kHiddenSettings.begin(), kHiddenSettings.end(), [&](std::string_view h) {
      return h.size() > rel.size() && h.starts_with(rel) && h[rel.size()] == '/';
    });
    if (holds_hidden && entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (auto r = AllowSettings(rules, entry.path().string(), rel); !r) return r;
      continue;
    }
    if (auto r = rules.AllowPath(entry.path().string(), kRead); !r) return r;
  }
  return {};
}

base::Result<> ShutFilesAndPorts(const Cage& cage, const std::string& program) {
  const int abi = landlock::Abi();
  if (auto lacks = LandlockLacks(abi); !lacks.empty()) return Fail(lacks);
  // Landlock matches TCP ports, not addresses; which addresses those ports
  // are reached on is judged outside the cage (cagenet.h).
  const bool any_port = cage.Internet && cage.Connect.empty();
  const std::uint64_t net = landlock::kBindTcp | (any_port ? 0 : landlock::kConnectTcp);
  const std::uint64_t scoped = landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal;
  auto rules = landlock::Ruleset::Create(kHandledFs, net, scoped);
  if (!rules) return Fail(rules.error());

  auto allow = [&](const std::string& path, std::uint64_t rights) -> base::Result<> {
    return rules->AllowPath(path, rights);
  };
  for (std::string_view dir : kSystemReads) {
    if (auto r = allow(std::string(dir), kRead); !r) return r;
  }
  if (auto r = AllowSettings(*rules, "/etc", ""); !r) return r;
  for (const auto& dir : cage.Read) {
    if (auto r = allow(dir, kRead); !r) return r;
  }
  for (const auto& dir : cage.Write) {
    if (auto r = allow(dir, kRead | kWrite); !r) return r;
  }
  if (auto r = allow("/dev/null", landlock::kReadFile | landlock::kWriteFile | landlock::kTruncate); !r) return r;
  for (const auto& dir : cage.Exec) {
    if (auto r = allow(dir, kRead | landlock::kExecute); !r) return r;
  }
  // Starting a dynamic program opens its interpreter for execution too.
  // Programs under Exec load through the system's interpreter, the one the
  // server program itself names.
  std::vector<std::string> runnable = {program, Interpreter(program)};
  if (!cage.Exec.empty()) runnable.push_back(Interpreter("/proc/self/exe"));
  for (const auto& file : runnable) {
    if (file.empty()) continue;
    if (auto r = allow(file, landlock::kReadFile | landlock::kExecute); !r) return r;
  }

  if (cage.Listen > 0) {
    if (auto r = rules->AllowPort(static_cast<std::uint64_t>(cage.Listen), landlock::kBindTcp); !r) return r;
  }
  if (!any_port) {
    for (int port : cage.Connect) {
      if (port <= 0 || port > 65535) continue;
      if (auto r = rules->AllowPort(static_cast<std::uint64_t>(port), landlock::kConnectTcp); !r) return r;
    }
  }
  return rules->Restrict();
}

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

// What Landlock does not cover: new processes, unix sockets, and sockets
// other than TCP.
// The filter's listener goes to the waiting process over `channel`.
base::Result<> FilterCalls(const Cage& cage, int channel) {
  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return Fail("seccomp_init failed");
  int rc = 0;
  auto add = [&](std::uint32_t action, int call, std::vector<scmp_arg_cmp> args) {
    if (rc != 0) return;
    rc = seccomp_rule_add_array(ctx.get(), action, call, static_cast<unsigned>(args.size()), args.data());
  };
  if (cage.Exec.empty()) {
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), {});
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), {});
    // Threads stay possible; a clone without CLONE_THREAD is a new process.
    add(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
    // clone3 passes its flags in memory a filter cannot read; ENOSYS makes
    // the C library fall back to clone.
    add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), {});
  }
  // Unix sockets with a path reach whatever listens on the file (the
  // databases' own sockets among them), and no Landlock rule governs them;
  // a socket pair, which reaches only its own end, stays.
  add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)});
  // Which addresses are bound and connected to is judged outside the cage.
  add(SCMP_ACT_NOTIFY, SCMP_SYS(bind), {});
  add(SCMP_ACT_NOTIFY, SCMP_SYS(connect), {});
  // TCP Fast Open connects in the first send, past the connect call.
  add(SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(sendto), {SCMP_A3(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN)});
  add(SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(sendmsg), {SCMP_A2(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN)});
  add(SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(sendmmsg), {SCMP_A3(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN)});
  // A datagram sent with an address goes there without a connect: those
  // sends are judged outside the cage as connects are. A sendto without an
  // address goes to the socket's peer, which a connect already judged; a
  // sendmsg's address lies in memory a filter cannot read, so every one is
  // judged.
  add(SCMP_ACT_NOTIFY, SCMP_SYS(sendto), {SCMP_A3(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, 0), SCMP_A4(SCMP_CMP_NE, 0)});
  add(SCMP_ACT_NOTIFY, SCMP_SYS(sendmsg), {SCMP_A2(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, 0)});
  add(SCMP_ACT_NOTIFY, SCMP_SYS(sendmmsg), {SCMP_A3(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, 0)});
  // io_uring binds, connects and opens sockets without the calls this
  // filter sees; ENOSYS makes programs fall back to those calls.
  add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), {});
  if (!cage.Internet) {
    // Only TCP for the internet families: Landlock rules its ports, and no
    // rule of it covers UDP, ICMP, SCTP or raw sockets.
    for (int family : {AF_INET, AF_INET6}) {
      for (int type : {SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET, SOCK_DCCP, SOCK_PACKET}) {
        add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket),
            {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)),
             SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, static_cast<scmp_datum_t>(type))});
      }
      for (int protocol = 1; protocol < IPPROTO_TCP; ++protocol) {
        add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket),
            {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)),
             SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(protocol))});
      }
      add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket),
          {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)), SCMP_A2(SCMP_CMP_GT, IPPROTO_TCP)});
    }
    add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_EQ, AF_PACKET)});
  }
  if (rc != 0) return Fail(Errorf("seccomp rule: {}", std::strerror(-rc)));
  if (int r = seccomp_load(ctx.get()); r != 0) return Fail(Errorf("seccomp_load: {}", std::strerror(-r)));
  base::UniqueFd listener(seccomp_notify_fd(ctx.get()));
  if (!listener) return Fail("seccomp gave no listener for the address checks");
  return cagenet::SendListener(channel, listener.Get());
}

// Drops every capability, for good: the bounding set too, so that a program
// run as root gains none back when it starts.
base::Result<> DropCapabilities() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) {
      return Fail(Errorf("drop capability {}: {}", cap, std::strerror(errno)));
    }
  }
  // A kernel without ambient capabilities refuses the call and has none to
  // clear.
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capset, &header, data.data()) != 0) {
    return Fail(Errorf("drop capabilities: {}", std::strerror(errno)));
  }
  return {};
}

// The task group the process that made it removes as it ends; its
// children, which wait for others, leave it alone.
std::string& GroupToRemove() {
  static std::string group;
  return group;
}

[[noreturn]] void EndWith(int code) {
  if (!GroupToRemove().empty()) taskgroup::Remove(GroupToRemove());
  ::_exit(code);
}

// The signals a waiting process passes on to the process it waits for.
constexpr std::array<int, 6> kPassedOn = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kPassedOn) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Waits for `child`, reaping every other process that ends meanwhile and
// passing signals on to it, then ends as it ended. With `parent` set, the
// child is killed when this process's parent goes (a server killed hard).
// With `cage` set, the caged process sends the listener of its filter over
// `channel`, and its binds and connects are answered here.
[[noreturn]] void WaitAndEndAsIt(pid_t child, pid_t parent, const Cage* cage, int channel) {
  const sigset_t set = WaitedSignals();
  base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  base::UniqueFd listener;
  if (cage != nullptr) listener = cagenet::ReceiveListener(channel, child);
  for (;;) {
    std::array<pollfd, 2> waited = {pollfd{signals.Get(), POLLIN, 0}, pollfd{listener.Get(), POLLIN, 0}};
    const int ready = ::poll(waited.data(), listener ? 2 : 1, 1000);
    if (parent > 0 && ::getppid() != parent) {
      ::kill(child, SIGKILL);
    }
    if (ready > 0 && (waited[1].revents & POLLIN) != 0) cagenet::AnswerOne(listener.Get(), *cage);
    // Every process under the filter has ended.
    if (ready > 0 && (waited[1].revents & (POLLHUP | POLLERR)) != 0) listener.Reset();
    signalfd_siginfo info{};
    while (::read(signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig != SIGCHLD) ::kill(child, sig);
    }
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended < 0 && errno == ECHILD) EndWith(126);
      if (ended <= 0) break;
      if (ended != child) continue;
      if (WIFSIGNALED(status)) {
        const int by = WTERMSIG(status);
        if (!GroupToRemove().empty()) taskgroup::Remove(GroupToRemove());
        ::signal(by, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, by);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(by);
        ::_exit(128 + by);
      }
      EndWith(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
  }
}

// Gives the caged program a process space and /proc of its own, so that it
// sees no other process (their environments, command lines and files) and
// every process it leaves behind ends with it: the first process of a PID
// namespace takes every other down when it ends. Where no namespace can be
// made, the program still runs under a process of its own that waits for
// it. Returns, in the process that goes on to be caged, its end of the
// channel to the process that waits for it and answers its binds and
// connects; the launcher above them waits for that one.
base::Result<base::UniqueFd> OwnProcessSpace(const Cage& cage) {
  const pid_t server = ::getppid();
  // Ended children are waited for here, whatever the server did with SIGCHLD.
  ::signal(SIGCHLD, SIG_DFL);
  const sigset_t set = WaitedSignals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &set, &before);
  pid_t watched_parent = server;
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
    const pid_t first = ::fork();
    if (first < 0) return Fail(Errorf("fork: {}", std::strerror(errno)));
    if (first > 0) WaitAndEndAsIt(first, server, nullptr, -1);
    GroupToRemove().clear();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Fail(Errorf("keep the cage's mounts its own: {}", std::strerror(errno)));
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      return Fail(Errorf("mount the cage's /proc: {}", std::strerror(errno)));
    }
    watched_parent = 0;
  } else if (errno != EPERM) {
    // Only a process with CAP_SYS_ADMIN may make them (not a person's own
    // account, nor root in most containers); there the cage keeps what
    // Landlock gives: no tracing of processes outside its domain.
    return Fail(Errorf("a process space of its own: {}", std::strerror(errno)));
  } else {
    // What the program leaves running stays beneath the process waiting
    // for it, so that it is still known for a caged process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  }
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    return Fail(Errorf("socketpair: {}", std::strerror(errno)));
  }
  base::UniqueFd waiting_end(pair[0]);
  base::UniqueFd caged_end(pair[1]);
  const pid_t program = ::fork();
  if (program < 0) return Fail(Errorf("fork: {}", std::strerror(errno)));
  if (program > 0) {
    caged_end.Reset();
    WaitAndEndAsIt(program, watched_parent, &cage, waiting_end.Get());
  }
  GroupToRemove().clear();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  waiting_end.Reset();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return caged_end;
}

// A last line before the cage's process exits. Standard error is all it
// has to tell anyone with, so a write there that fails is not retried.
void CageSay(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void CageRefuse(std::string_view why) {
  const std::string line = fmt::format("kuv: the cage could not be set up: {}\n", why);
  CageSay(line);
  ::_exit(126);
}

}  // namespace

std::string LandlockLacks(int abi) {
  if (abi < 4) return "this kernel's Landlock has no TCP rules, so a caged process would reach every local port";
  if (abi < kLeastAbi) {
    return "this kernel's Landlock cannot keep signals and abstract unix sockets inside the cage, so a caged process "
           "would reach the server's own processes";
  }
  return "";
}

std::string CageUnavailable() {
  if (auto lacks = LandlockLacks(landlock::Abi()); !lacks.empty())
    return fmt::format("{} ({}).", kUnavailable.substr(0, kUnavailable.size() - 1), lacks);
  if (!SeccompWorks()) return std::string(kUnavailable);
  return "";
}

std::vector<std::string> RealPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    std::string path = ec ? p : abs.string();
    path = Canonical(path);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

std::string CageSpec(const Cage& cage) {
  base::Json j = base::Json::object();
  j["read"] = cage.Read;
  j["write"] = cage.Write;
  j["exec"] = cage.Exec;
  j["listen"] = cage.Listen;
  j["connect"] = cage.Connect;
  j["internet"] = cage.Internet;
  j["local_peers"] = cage.LocalPeers;
  j["memory"] = cage.Memory;
  j["tasks"] = cage.Tasks;
  return j.dump();
}

base::Result<Cage> ParseCageSpec(std::string_view spec) {
  const auto j = base::ParseJsonValue(spec);
  if (j.is_discarded() || !j.is_object()) return Fail("the cage is not a JSON object");
  Cage cage;
  auto texts = [&](const char* key, std::vector<std::string>& into, std::string_view what) -> base::Result<> {
    if (!j.contains(key)) return {};
    const auto& v = j.at(key);
    if (v.is_null()) return {};
    if (!v.is_array()) return Fail(Errorf("the cage's {} is not a list", key));
    for (const auto& e : v) {
      if (!e.is_string()) return Fail(Errorf("the cage's {} holds something other than {}", key, what));
      into.push_back(e.get<std::string>());
    }
    return {};
  };
  if (auto r = texts("read", cage.Read, "a path"); !r) return Fail(r.error());
  if (auto r = texts("write", cage.Write, "a path"); !r) return Fail(r.error());
  if (auto r = texts("exec", cage.Exec, "a path"); !r) return Fail(r.error());
  if (auto r = texts("local_peers", cage.LocalPeers, "an address"); !r) return Fail(r.error());
  if (j.contains("listen") && !j.at("listen").is_null()) {
    if (!j.at("listen").is_number_integer()) return Fail("the cage's listen is not a port");
    cage.Listen = j.at("listen").get<int>();
  }
  if (j.contains("connect") && !j.at("connect").is_null()) {
    if (!j.at("connect").is_array()) return Fail("the cage's connect is not a list");
    for (const auto& e : j.at("connect")) {
      if (!e.is_number_integer()) return Fail("the cage's connect holds something other than a port");
      cage.Connect.push_back(e.get<int>());
    }
  }
  if (j.contains("internet") && !j.at("internet").is_null()) {
    if (!j.at("internet").is_boolean()) return Fail("the cage's internet is not true or false");
    cage.Internet = j.at("internet").get<bool>();
  }
  if (j.contains("memory") && !j.at("memory").is_null()) {
    if (!j.at("memory").is_number_unsigned()) return Fail("the cage's memory is not a number of bytes");
    cage.Memory = j.at("memory").get<std::uint64_t>();
  }
  if (j.contains("tasks") && !j.at("tasks").is_null()) {
    if (!j.at("tasks").is_number_unsigned()) return Fail("the cage's tasks is not a number");
    cage.Tasks = j.at("tasks").get<std::uint64_t>();
  }
  return cage;
}

std::string Profile(const Cage& cage, std::string_view program) {
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? std::string("-") : fmt::format("{}", fmt::join(v, " "));
  };
  const std::string exec = cage.Exec.empty() ? std::string("only its own program, no new processes") : list(cage.Exec);
  const std::string listen = cage.Listen > 0 ? fmt::format("{}", cage.Listen) : std::string("-");
  const std::string ports = cage.Connect.empty() ? std::string("-") : fmt::format("{}", fmt::join(cage.Connect, " "));
  const std::string elsewhere =
      cage.Connect.empty() ? std::string("anywhere but here") : fmt::format("ports {} anywhere but here", ports);
  const std::string connect = !cage.Internet            ? ports
                              : cage.LocalPeers.empty() ? elsewhere
                                                        : fmt::format("{}, here {}", elsewhere, list(cage.LocalPeers));
  return fmt::format("cage of {}: read {}; write {}; exec {}; listen {}; connect {}", program, list(cage.Read),
                     list(cage.Write), exec, listen, connect);
}

std::string SelfProgram() {
  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/self/exe", ec).empty() || ec) return "";
  // Started from a forked copy of the server, this names the program it
  // runs even once its file is replaced or removed on disk: the cage is
  // always entered by the very version of the server that asked for it.
  return "/proc/self/exe";
}

base::Result<> Wrap(const Cage& cage, supervise::Command& cmd, const std::string& launcher) {
  if (cmd.Path.empty()) return Fail("a caged command needs its program's path");
  if (launcher.empty()) return Fail("the server cannot find its own program to start caged commands");
  // Made canonical here: the command may start in another working folder.
  Cage real = cage;
  real.Read = RealPaths(cage.Read);
  real.Write = RealPaths(cage.Write);
  real.Exec = RealPaths(cage.Exec);
  std::vector<std::string> args = {std::string(kCageArgument), CageSpec(real), "--", cmd.Path};
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  cmd.Args = std::move(args);
  cmd.Path = launcher;
  cmd.Name.clear();
  return {};
}

bool IsCageStart(int argc, const char* const* argv) {
  return argc >= 5 && argv[1] == kCageArgument && std::string_view(argv[3]) == "--";
}

int RunCaged(int argc, const char* const* argv) {
  if (!IsCageStart(argc, argv)) CageRefuse("usage: kuv --kuv-cage SPEC -- PROGRAM ARG...");
  auto cage = ParseCageSpec(argv[2]);
  if (!cage) CageRefuse(fmt::format("{}", cage.error()));
  const std::string program = argv[4];
  // Made by this process, which outlives every process of the cage and
  // removes it; the caged process joins it before it starts anything.
  const std::string group = cage->Tasks > 0 ? taskgroup::Make(cage->Tasks) : std::string();
  GroupToRemove() = group;
  auto channel = OwnProcessSpace(*cage);
  if (!channel) CageRefuse(fmt::format("{}", channel.error()));
  // A group made for the cage that it cannot join would leave the process
  // limit unkept while it is promised.
  if (!group.empty() && !taskgroup::Join(group)) CageRefuse("the cage's process limit could not be applied");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) CageRefuse(fmt::format("no_new_privs: {}", std::strerror(errno)));
  if (auto r = DropCapabilities(); !r) CageRefuse(fmt::format("{}", r.error()));
  if (auto r = ShutFilesAndPorts(*cage, Canonical(program)); !r) CageRefuse(fmt::format("{}", r.error()));
  if (auto r = FilterCalls(*cage, channel->Get()); !r) CageRefuse(fmt::format("{}", r.error()));
  if (cage->Memory > 0) {
    const rlimit most{cage->Memory, cage->Memory};
    if (::setrlimit(RLIMIT_DATA, &most) != 0) CageRefuse(fmt::format("memory limit: {}", std::strerror(errno)));
  }
  ::execv(program.c_str(), const_cast<char* const*>(argv + 4));
  const std::string line = fmt::format("kuv: {}: {}\n", program, std::strerror(errno));
  CageSay(line);
  ::_exit(errno == ENOENT ? 127 : 126);
}

}  // namespace kuv::workshop
