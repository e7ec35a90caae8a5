#include "datasource/tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "base/executor.h"
#include "base/syserror.h"
#include "base/text.h"

namespace kuv::datasource {

namespace {

// Wakes the serving loop through its own pipe. A write there fails only
// when the pipe is full, and a full pipe already holds a wake-up.
void TunnelWake(int fd) {
  if (fd < 0) return;
  while (::write(fd, "x", 1) < 0 && errno == EINTR) {
  }
}

// Empties the wake pipe: any wake-up it held has been seen.
void TunnelDrain(int fd) {
  char drain[64];
  while (::read(fd, drain, sizeof drain) < 0 && errno == EINTR) {
  }
}

constexpr auto kProbeTimeout = std::chrono::seconds(20);
constexpr long kSSHConnectTimeoutSeconds = 10;

base::Error SysError(std::string_view op, int err) { return base::Errorf("{}: {}", op, base::ErrnoText(err)); }

// Writes all of `n` bytes; false when the descriptor failed.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies until `from` ends or fails, then half-closes `to`.
void Copy(int from, int to) {
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(to, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// The socket inodes this process holds.
bool HoldsSocketInode(const std::string& inode) {
  std::string want = "socket:[" + inode + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char link[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    if (std::string_view(link, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

class LocalForwarder : public Forwarder {
 public:
  LocalForwarder(int listener, int port, Dialer dial, std::function<base::Result<void>()> after)
      : listener_(listener), port_(port), dial_(std::move(dial)), after_(std::move(after)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    serve_ = base::Task([this] { Serve(); });
  }
  // A caller that cares about the result closed it already.
  ~LocalForwarder() override { End(); }

  std::string Host() const override { return "127.0.0.1"; }
  int Port() const override { return port_; }

  base::Result<void> Close() override {
    if (auto failed = End()) return base::Fail(*failed);
    return {};
  }

 private:
  // Stops listening, ends the pipes and runs the after-operation, once:
  // what the after-operation failed with, for Close to report, and nothing
  // to the destructor, which has nobody to tell.
  std::optional<base::Error> End() {
    if (closed_.exchange(true)) return std::nullopt;
    TunnelWake(wake_[1]);
    serve_.Wait();
    ::close(listener_);
    std::optional<base::Error> failed;
    if (after_) {
      if (auto done = after_(); !done) failed = done.error();
    }
    {
      std::lock_guard lock(mu_);
      for (const Link* l : links_) {
        ::shutdown(l->local, SHUT_RDWR);
        ::shutdown(l->remote, SHUT_RDWR);
      }
    }
    copies_->Wait();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    return failed;
  }

  // One forwarded connection, closed when both of its directions are done.
  struct Link {
    Link(LocalForwarder& f, int l, int r) : owner(f), local(l), remote(r) {}
    ~Link() {
      {
        std::lock_guard lock(owner.mu_);
        owner.links_.erase(this);
      }
      ::close(remote);
      ::close(local);
    }
    LocalForwarder& owner;
    const int local;
    const int remote;
  };

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0) || closed_) return;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int local = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (local < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (peer.sin_family != AF_INET || !PeerIsThisProcess(ntohs(peer.sin_port), port_)) {
        ::close(local);
        continue;
      }
      base::Go(tracked_, [this, local] { Open(local); });
    }
  }

  // Dials the far side and copies both ways, each direction a task of its
  // own that waits only on its sockets.
  void Open(int local) {
    auto remote = dial_(base::Context::Background());
    if (!remote) {
      ::close(local);
      return;
    }
    auto link = std::make_shared<Link>(*this, local, *remote);
    {
      std::lock_guard lock(mu_);
      links_.insert(link.get());
      if (closed_) ::shutdown(link->remote, SHUT_RDWR);
    }
    base::Go(tracked_, [link] { Copy(link->local, link->remote); });
    Copy(link->remote, link->local);
  }

  int listener_;
  int port_;
  Dialer dial_;
  std::function<base::Result<void>()> after_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::set<const Link*> links_;
  std::shared_ptr<base::Tracker> copies_ = std::make_shared<base::Tracker>();
  base::Context tracked_ = base::Track(base::Context::Background(), copies_);
  base::Task serve_;
};

// ---- SSH ------------------------------------------------------------------------

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The key's wire form, as Base64: two keys are the same exactly when these are.
std::string Blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return {};
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

struct Auth {
  Key PrivateKey;
  std::string Password;
};

base::Result<Auth> SSHAuth(const SSHConfig& ssh) {
  Auth auth;
  std::string key(base::TrimSpace(ssh.PrivateKey));
  if (!key.empty()) {
    ssh_key k = nullptr;
    const char* pass = ssh.Passphrase.empty() ? nullptr : ssh.Passphrase.c_str();
    if (ssh_pki_import_privkey_base64(key.c_str(), pass, nullptr, nullptr, &k) != SSH_OK) {
      return base::Fail(base::Errorf("the SSH private key could not be read: {}",
                                     base::Error("not a private key that can be opened with the given passphrase")));
    }
    auth.PrivateKey.reset(k);
  }
  auth.Password = ssh.Password;
  if (!auth.PrivateKey && auth.Password.empty()) {
    return base::Fail("the SSH connection needs a password or a private key");
  }
  return auth;
}

// The wire form of the configured host key.
base::Result<std::string> HostKeyBlob(const std::string& line) {
  std::string text(base::TrimSpace(line));
  if (text.empty()) {
    return base::Fail(
        "the SSH host's known host key is required: fill in the bastion's public host key, so that the tunnel "
        "connects only to that host");
  }
  std::istringstream in(text);
  std::string type, b64;
  in >> type >> b64;
  ssh_key k = nullptr;
  auto kind = ssh_key_type_from_name(type.c_str());
  if (b64.empty() || kind == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(b64.c_str(), kind, &k) != SSH_OK) {
    return base::Fail(base::Errorf("the known host key could not be read: {}",
                                   base::Error("it is not one authorized-keys line (type, key, comment)")));
  }
  Key key(k);
  return Blob(key.get());
}

base::Error SessionError(ssh_session s) { return base::Error(base::LowerInitial(ssh_get_error(s))); }

// One SSH client, owned by one pumping thread: every channel's bytes are
// moved by it, since a libssh session must not be used from two threads.
class SSHClient {
 public:
  explicit SSHClient(ssh_session s) : session_(s) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    pump_ = base::Task([this] { Pump(); });
  }
  ~SSHClient() { Close(); }

  // A local socket joined to a new channel to host:port.
  Dialed Channel(const std::string& host, int port) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Fail(SysError("socketpair", errno));
    Request req{host, port, sv[1], {}};
    auto done = req.result.get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(sv[0]);
        ::close(sv[1]);
        return base::Fail("the SSH connection is closed");
      }
      requests_.push_back(std::move(req));
    }
    Wake();
    auto opened = done.get();
    if (!opened) {
      ::close(sv[0]);
      return base::Fail(opened.error());
    }
    return sv[0];
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    Wake();
    pump_.Wait();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  struct Request {
    std::string host;
    int port;
    int fd;
    std::promise<base::Result<void>> result;
  };
  struct Bridge {
    ssh_channel channel;
    int fd;
    bool local_eof = false;
    bool remote_eof = false;
  };

  void Wake() { TunnelWake(wake_[1]); }

  void OpenRequested() {
    std::vector<Request> reqs;
    {
      std::lock_guard lock(mu_);
      reqs.swap(requests_);
    }
    for (auto& r : reqs) {
      ssh_channel ch = ssh_channel_new(session_);
      if (ch != nullptr && ssh_channel_open_forward(ch, r.host.c_str(), r.port, "127.0.0.1", 0) == SSH_OK) {
        bridges_.push_back(Bridge{ch, r.fd});
        r.result.set_value({});
        continue;
      }
      base::Error cause = SessionError(session_);
      if (ch != nullptr) ssh_channel_free(ch);
      ::close(r.fd);
      r.result.set_value(base::Fail(
          base::Errorf("the SSH host would not open a connection to {}: {}", JoinHostPort(r.host, r.port), cause)));
    }
  }

  // Moves what is ready; true when anything moved.
  bool Move(Bridge& b) {
    bool moved = false;
    char buf[32 * 1024];
    if (!b.remote_eof) {
      int n = ssh_channel_read_nonblocking(b.channel, buf, sizeof buf, 0);
      if (n > 0) {
        moved = true;
        if (!WriteAll(b.fd, buf, static_cast<size_t>(n))) b.remote_eof = b.local_eof = true;
      } else if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(b.channel))) {
        b.remote_eof = true;
        ::shutdown(b.fd, SHUT_WR);
        moved = true;
      }
    }
    if (!b.local_eof) {
      ssize_t n = ::recv(b.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        moved = true;
        if (ssh_channel_write(b.channel, buf, static_cast<uint32_t>(n)) == SSH_ERROR) b.remote_eof = b.local_eof = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        b.local_eof = true;
        ssh_channel_send_eof(b.channel);
        moved = true;
      }
    }
    return moved;
  }

  void Pump() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      OpenRequested();
      bool moved = false;
      for (auto it = bridges_.begin(); it != bridges_.end();) {
        moved |= Move(*it);
        if (it->local_eof && it->remote_eof) {
          ssh_channel_close(it->channel);
          ssh_channel_free(it->channel);
          ::close(it->fd);
          it = bridges_.erase(it);
        } else {
          ++it;
        }
      }
      if (moved) continue;
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {ssh_get_fd(session_), POLLIN, 0}};
      for (auto& b : bridges_) {
        if (!b.local_eof) fds.push_back({b.fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 50);
      if (fds[0].revents != 0) {
        TunnelDrain(wake_[0]);
      }
    }
    {
      std::lock_guard lock(mu_);
      for (auto& r : requests_) {
        ::close(r.fd);
        r.result.set_value(base::Fail("the SSH connection is closed"));
      }
      requests_.clear();
    }
    for (auto& b : bridges_) {
      ssh_channel_close(b.channel);
      ssh_channel_free(b.channel);
      ::close(b.fd);
    }
    bridges_.clear();
    ssh_disconnect(session_);
    ssh_free(session_);
  }

  ssh_session session_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::list<Bridge> bridges_;
  // Last: it uses the members above until it ends.
  base::Task pump_;
};

base::Result<ssh_session> Handshake(const std::string& bastion_host, int bastion_port, const SSHConfig& ssh,
                                    const Auth& auth, const std::string& host_key, std::optional<int> fd) {
  ssh_session s = ssh_new();
  if (s == nullptr) return base::Fail("the SSH client could not be made");
  bool no = false;
  long timeout = kSSHConnectTimeoutSeconds;
  int log = SSH_LOG_NOLOG;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &log);
  ssh_options_set(s, SSH_OPTIONS_HOST, bastion_host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &bastion_port);
  ssh_options_set(s, SSH_OPTIONS_USER, ssh.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (fd) ssh_options_set(s, SSH_OPTIONS_FD, &*fd);
  auto fail = [&](base::Error e) -> base::Result<ssh_session> {
    ssh_disconnect(s);
    ssh_free(s);
    if (fd) ::close(*fd);
    return base::Fail(std::move(e));
  };
  if (ssh_connect(s) != SSH_OK) return fail(SessionError(s));
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(s, &presented) != SSH_OK) return fail(SessionError(s));
  std::string blob = Blob(presented);
  ssh_key_free(presented);
  if (blob.empty() || blob != host_key) return fail(base::Error("the SSH host key does not match the configured one"));
  bool in = false;
  if (auth.PrivateKey) in = ssh_userauth_publickey(s, nullptr, auth.PrivateKey.get()) == SSH_AUTH_SUCCESS;
  if (!in && !auth.Password.empty()) in = ssh_userauth_password(s, nullptr, auth.Password.c_str()) == SSH_AUTH_SUCCESS;
  if (!in) return fail(base::Error("the SSH host did not accept the login"));
  return s;
}

}  // namespace

bool PeerIsThisProcess(int peer_port, int local_port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::string want_local = fmt::format("0100007F:{:04X}", peer_port);
  std::string want_remote = fmt::format("0100007F:{:04X}", local_port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want_local && remote == want_remote) return HoldsSocketInode(inode);
  }
  return false;
}

base::Result<std::shared_ptr<Forwarder>> Forward(Dialer dial, bool probe, std::function<base::Result<void>()> after) {
  if (probe) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeTimeout);
    auto fd = dial(ctx);
    cancel();
    if (!fd) return base::Fail(fd.error());
    ::close(*fd);
  }
  auto listen_fail = [&](int err) -> base::Result<std::shared_ptr<Forwarder>> {
    // The failure to listen is the one reported; `after` only undoes what
    // the dial set up, and its own failure rides along as a second cause.
    auto failed = base::Errorf("open the local end: {}", SysError("listen", err));
    if (after) {
      if (auto undone = after(); !undone)
        return base::Fail(base::Error::Wrapping(failed.Message(), {failed, undone.error()}));
    }
    return base::Fail(failed);
  };
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return listen_fail(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(l);
    return listen_fail(err);
  }
  return std::shared_ptr<Forwarder>(
      std::make_shared<LocalForwarder>(l, ntohs(addr.sin_port), std::move(dial), std::move(after)));
}

base::Result<std::shared_ptr<Forwarder>> OpenReach(const Reach& reach, const std::string& host, int port) {
  Dialer dial = [reach, host, port](const base::Context& ctx) -> Dialed {
    auto fd = reach.Dial(ctx, host, port);
    if (!fd) {
      return base::Fail(base::Errorf("{} could not open a connection to {}: {}", reach.Describe,
                                     JoinHostPort(host, port), fd.error()));
    }
    return fd;
  };
  return Forward(std::move(dial), true);
}

base::Result<std::shared_ptr<Forwarder>> OpenTunnel(const std::string& host, int port,
                                                    const std::optional<Reach>& reach, const SSHConfig& ssh) {
  auto auth = SSHAuth(ssh);
  if (!auth) return base::Fail(auth.error());
  auto host_key = HostKeyBlob(ssh.HostKey);
  if (!host_key) return base::Fail(host_key.error());
  int bastion_port = ssh.Port == 0 ? 22 : ssh.Port;
  std::string bastion = JoinHostPort(ssh.Host, bastion_port);
  std::optional<int> fd;
  if (reach) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeTimeout);
    auto dialed = reach->Dial(ctx, ssh.Host, bastion_port);
    cancel();
    if (!dialed) {
      return base::Fail(base::Errorf(
          "connect to the SSH host: {}",
          base::Errorf("{} could not open a connection to {}: {}", reach->Describe, bastion, dialed.error())));
    }
    fd = *dialed;
  }
  auto session = Handshake(ssh.Host, bastion_port, ssh, *auth, *host_key, fd);
  if (!session) return base::Fail(base::Errorf("connect to the SSH host: {}", session.error()));
  auto client = std::make_shared<SSHClient>(*session);
  Dialer dial = [client, host, port](const base::Context&) { return client->Channel(host, port); };
  auto after = [client]() -> base::Result<void> {
    client->Close();
    return {};
  };
  auto fwd = Forward(std::move(dial), true, after);
  if (!fwd) client->Close();
  return fwd;
}

}  // namespace kuv::datasource
