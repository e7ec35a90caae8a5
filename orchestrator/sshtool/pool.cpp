#include "sshtool/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "crypto/digest.h"

namespace kuv::sshtool {

namespace {
constexpr auto kSlotWait = std::chrono::seconds(5);
constexpr int kTakeAttempts = 8;
constexpr auto kReapEvery = std::chrono::seconds(30);
// How long closing the pool waits for its connections to sign out.
constexpr auto kSignOutWait = std::chrono::seconds(3);
}  // namespace

struct Connection {
  std::shared_ptr<Conn> Client;
  int InUse = 0;
  bool Retired = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Config cfg, Pool& pool) : cfg_(std::move(cfg)), pool_(pool), free_(cfg_.Limits.MaxChannels) {}

  base::Result<std::shared_ptr<Lease>> Acquire(const base::Context& ctx, const std::string& owner) {
    if (auto slot = TakeSlot(ctx); !slot) return base::Fail(slot.error());
    auto conn = Take(ctx, owner);
    if (!conn) {
      GiveSlot();
      return base::Fail(conn.error());
    }
    return std::make_shared<Lease>(shared_from_this(), *conn);
  }

  // A place on a connection, signing in when none has room.
  base::Result<std::shared_ptr<Connection>> Take(const base::Context& ctx, const std::string& owner) {
    for (int i = 0; i < kTakeAttempts; ++i) {
      if (auto c = Spare()) return c;
      auto client = Connect(ctx, owner);
      if (!client) return base::Fail(client.error());
      if (auto c = Attach(*client)) return c;
    }
    return base::Fail(ErrNoSlot);
  }

  base::Result<void> Answer(const std::string& owner, const std::string& text, bool use_password, bool abandon) {
    std::shared_ptr<SignIn> s;
    {
      std::lock_guard lock(mu_);
      s = dialing_;
    }
    if (!s) return base::Fail(ErrNoQuestion);
    if (auto d = s->Deliver(owner, text, use_password, abandon); !d) return d;
    auto [ctx, cancel] = base::WithTimeout(pool_.Context(), std::chrono::seconds(cfg_.Limits.ConnectSeconds + 30));
    auto seen = s->Await(ctx);
    cancel();
    if (seen.Err) return base::Fail(ErrTooLate);
    if (seen.Question) return base::Fail(NeedsCodeError(*seen.Question));
    auto out = s->Outcome();
    if (out) return {};
    return base::Fail(*s->Refusal(out.error()));
  }

  int Disconnect(const std::string& owner) {
    std::vector<std::shared_ptr<Connection>> idle;
    std::shared_ptr<SignIn> s;
    int busy = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        if (c->InUse > 0) {
          c->Retired = true;
          ++busy;
        } else {
          idle.push_back(c);
        }
      }
      conns_.clear();
      s = dialing_;
    }
    for (auto& c : idle) c->Client->Close();
    if (s && s->Abandon(owner)) s->WaitFinished(std::chrono::seconds(cfg_.Limits.ConnectSeconds));
    return busy;
  }

  void Done(const std::shared_ptr<Connection>& c) {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      c->InUse = std::max(0, c->InUse - 1);
      last_used_ = std::chrono::steady_clock::now();
      close = c->Retired && c->InUse == 0;
    }
    if (close) c->Client->Close();
  }

  void GiveSlot() {
    {
      std::lock_guard lock(mu_);
      ++free_;
      last_used_ = std::chrono::steady_clock::now();
    }
    slot_cv_.notify_one();
  }

  // Drops a connection that would not open a session.
  void Discard(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu_);
      std::erase(conns_, c);
    }
    c->Client->Close();
  }

  void CloseIdle(base::SteadyTime now) {
    std::vector<std::shared_ptr<Connection>> gone;
    {
      std::lock_guard lock(mu_);
      if (free_ < cfg_.Limits.MaxChannels) return;
      if (now - last_used_ < std::chrono::minutes(cfg_.Limits.IdleMinutes)) return;
      gone.swap(conns_);
    }
    for (auto& c : gone) c->Client->Close();
  }

  // Closes every connection; what it closed, to wait for.
  std::vector<std::shared_ptr<Conn>> CloseAll() {
    std::vector<std::shared_ptr<Connection>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(conns_);
    }
    std::vector<std::shared_ptr<Conn>> closed;
    for (auto& c : gone) {
      c->Client->Close();
      closed.push_back(c->Client);
    }
    return closed;
  }

  const Config& Cfg() const { return cfg_; }

 private:
  base::Result<void> TakeSlot(const base::Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      slot_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    bool got = slot_cv_.wait_for(lock, kSlotWait, [&] { return free_ > 0 || ctx.Done(); });
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (!got) return base::Fail(ErrNoSlot);
    --free_;
    return {};
  }

  std::shared_ptr<Connection> Spare() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->InUse < cfg_.Limits.JobsPerConnection) {
        ++c->InUse;
        return c;
      }
    }
    return nullptr;
  }

  std::shared_ptr<Connection> Attach(const std::shared_ptr<Conn>& client) {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->Client == client && c->InUse < cfg_.Limits.JobsPerConnection) {
        ++c->InUse;
        return c;
      }
    }
    return nullptr;
  }

  // Joins the sign-in in progress, or starts one.
  base::Result<std::shared_ptr<Conn>> Connect(const base::Context& ctx, const std::string& owner) {
    std::shared_ptr<SignIn> s;
    {
      std::lock_guard lock(mu_);
      if (!dialing_) {
        dialing_ = std::make_shared<SignIn>();
        StartSignIn(dialing_, owner);
      }
      s = dialing_;
    }
    auto seen = s->Await(ctx);
    if (seen.Err) return base::Fail(*seen.Err);
    if (seen.Question) {
      if (seen.Owner != owner) return base::Fail(ErrBeingSignedIn);
      return base::Fail(NeedsCodeError(*seen.Question));
    }
    return s->Outcome();
  }

  void StartSignIn(const std::shared_ptr<SignIn>& s, const std::string& owner) {
    auto limit = std::chrono::seconds(cfg_.Limits.ConnectSeconds + 30) + pool_.CodeWindow();
    auto [ctx, cancel] = base::WithTimeout(pool_.Context(), limit);
    auto self = shared_from_this();
    DialAsync(ctx, cfg_,
              DialOptions{.How = Answering::kChallenge, .Relay = s, .Window = pool_.CodeWindow(), .Owner = owner},
              [self, s, cancel](base::Result<std::shared_ptr<Conn>> client) {
                cancel();
                std::shared_ptr<Connection> added;
                {
                  std::lock_guard lock(self->mu_);
                  if (self->dialing_ == s) self->dialing_ = nullptr;
                  if (client) {
                    added = std::make_shared<Connection>(Connection{.Client = *client});
                    self->conns_.push_back(added);
                    self->last_used_ = std::chrono::steady_clock::now();
                  }
                }
                s->Finish(client);
                if (added) {
                  std::weak_ptr<Server> weak = self;
                  std::weak_ptr<Connection> conn = added;
                  added->Client->Watch([weak, conn] {
                    auto server = weak.lock();
                    auto c = conn.lock();
                    if (server && c) server->Forget(c);
                  });
                }
              });
  }

  void Forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
  }

  Config cfg_;
  Pool& pool_;
  std::mutex mu_;
  std::condition_variable slot_cv_;
  int64_t free_;
  std::vector<std::shared_ptr<Connection>> conns_;
  base::SteadyTime last_used_ = std::chrono::steady_clock::now();
  std::shared_ptr<SignIn> dialing_;

  friend class Lease;
};

// ---- Lease ------------------------------------------------------------------------

Lease::Lease(std::shared_ptr<Server> server, std::shared_ptr<Connection> conn)
    : server_(std::move(server)), conn_(std::move(conn)) {}

const std::shared_ptr<Conn>& Lease::Client() const { return conn_->Client; }

namespace {

base::Result<ssh_channel> OpenChannel(const base::Context& ctx, Conn& conn) {
  ssh_channel ch = nullptr;
  bool failed = false;
  bool done = conn.Await(ctx, [&] {
    if (conn.Closed()) {
      failed = true;
      return true;
    }
    if (ch == nullptr) ch = ssh_channel_new(conn.Session());
    if (ch == nullptr) {
      failed = true;
      return true;
    }
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return false;
    failed = rc != SSH_OK;
    return true;
  });
  if (!done || failed) {
    if (ch != nullptr) {
      conn.Post([ch] { ssh_channel_free(ch); });
    }
    if (!done) return base::Fail(*ctx.Err());
    return base::Fail(ErrNoSlot);
  }
  return ch;
}

}  // namespace

base::Result<ssh_channel> Lease::Session(const base::Context& ctx, const std::string& owner) {
  auto ch = OpenChannel(ctx, *conn_->Client);
  if (ch || ctx.Done()) return ch;
  server_->Discard(conn_);
  auto moved = server_->Take(ctx, owner);
  if (!moved) return base::Fail(moved.error());
  server_->Done(conn_);
  conn_ = *moved;
  ch = OpenChannel(ctx, *conn_->Client);
  if (!ch && !ctx.Done()) return base::Fail(ErrNoSlot);
  return ch;
}

void Lease::Release() {
  std::call_once(released_, [this] {
    server_->Done(conn_);
    server_->GiveSlot();
  });
}

// ---- Pool -------------------------------------------------------------------------

std::string Fingerprint(const Config& cfg) {
  std::string json;
  try {
    json = ToJson(cfg).dump();
  } catch (const std::exception&) {
    return fmt::format("unencodable-{}-{}", cfg.Host, cfg.Port);
  }
  return crypto::Sha256Hex(json) + cfg.ReachKey;
}

Pool::Pool(base::Duration code_window) : code_window_(code_window) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

base::Result<std::shared_ptr<Server>> Pool::Find(const Config& cfg) {
  std::string key = Fingerprint(cfg);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrShuttingDown);
  auto& s = servers_[key];
  if (!s) s = std::make_shared<Server>(cfg, *this);
  if (!reaper_) {
    reaper_ = std::make_unique<base::Ticker>(kReapEvery, [this] {
      CloseIdle(std::chrono::steady_clock::now());
      return true;
    });
  }
  return s;
}

base::Result<std::shared_ptr<Lease>> Pool::Acquire(const base::Context& ctx, const std::string& owner,
                                                   const Config& cfg) {
  auto s = Find(cfg);
  if (!s) return base::Fail(s.error());
  return (*s)->Acquire(ctx, owner);
}

base::Result<void> Pool::Answer(const std::string& owner, const std::string& text, bool use_password, bool abandon,
                                const Config& cfg) {
  auto s = Find(cfg);
  if (!s) return base::Fail(s.error());
  return (*s)->Answer(owner, text, use_password, abandon);
}

base::Result<int> Pool::Disconnect(const std::string& owner, const Config& cfg) {
  auto s = Find(cfg);
  if (!s) return base::Fail(s.error());
  return (*s)->Disconnect(owner);
}

void Pool::CloseIdle(base::SteadyTime now) {
  std::vector<std::shared_ptr<Server>> servers;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, s] : servers_) servers.push_back(s);
  }
  for (auto& s : servers) s->CloseIdle(now);
}

void Pool::Close() {
  std::vector<std::shared_ptr<Server>> servers;
  std::unique_ptr<base::Ticker> reaper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [k, s] : servers_) servers.push_back(s);
    reaper.swap(reaper_);
  }
  reaper.reset();
  if (cancel_) cancel_();
  std::vector<std::shared_ptr<Conn>> closing;
  for (auto& s : servers) std::ranges::move(s->CloseAll(), std::back_inserter(closing));
  // The sign-outs run on the shared threads; an owner that closes the pool
  // on its way out (the server stopping, the process exiting) must not
  // leave them running while the process takes down what they use.
  const auto until = std::chrono::steady_clock::now() + kSignOutWait;
  for (auto& c : closing) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c->WaitClosed(left)) break;
  }
}

}  // namespace kuv::sshtool
