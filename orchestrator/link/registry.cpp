// The control socket and the stream sockets of the desktop link, and the
// bookkeeping of who is linked and what waits for a stream.
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/base64.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "crypto/random.h"
#include "link/state.h"
#include "net/await.h"
#include "net/origin.h"

namespace kuv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

constexpr size_t kControlMessageLimit = 32768;
constexpr auto kCloseWithin = std::chrono::seconds(5);

// The first message of a socket.
struct Hello {
  std::string Type;
  std::string Token;
  RunsMap Announced;
};

// Why a message could not be taken as what it should be.
enum class Unread { kNone, kNotJSON, kWrongShape };

Unread ParseHello(std::string_view text, Hello& out) {
  auto j = base::ParseJson(text);
  if (!j) return Unread::kNotJSON;
  if (!j->is_object()) return Unread::kWrongShape;
  if (auto t = j->find("type"); t != j->end() && t->is_string()) out.Type = t->get<std::string>();
  if (auto t = j->find("token"); t != j->end() && t->is_string()) out.Token = t->get<std::string>();
  if (auto r = j->find("runs"); r != j->end() && r->is_object()) {
    for (auto it = r->begin(); it != r->end(); ++it) {
      if (it.value().is_number_integer()) out.Announced[it.key()] = it.value().get<int>();
    }
  }
  return Unread::kNone;
}

// A refusal of the chat application on the control socket.
struct Reply {
  std::string Type, Ticket, Reason;
};

Unread ParseReply(std::string_view text, Reply& out) {
  auto j = base::ParseJson(text);
  if (!j) return Unread::kNotJSON;
  if (!j->is_object()) return Unread::kWrongShape;
  for (auto [key, into] : {std::pair{"type", &out.Type}, {"ticket", &out.Ticket}, {"reason", &out.Reason}}) {
    if (auto t = j->find(key); t != j->end() && t->is_string()) *into = t->get<std::string>();
  }
  return Unread::kNone;
}

base::Json RunsJson(const RunsMap& runs) {
  base::Json j = base::Json::object();
  for (const auto& [name, version] : runs) j[name] = version;
  return j;
}

// What both sockets accept: the control socket's messages are small, a
// stream's are whatever it carries. Each close waits a few seconds for the
// peer's answer.
net::WebSocketOptions SocketOptions(size_t message_limit) {
  return net::WebSocketOptions{.MessageLimit = message_limit, .CloseWithin = kCloseWithin};
}

// Sends a close frame and waits, within a few seconds, for the peer's, and
// for a read under way to see it (or the time running out).
asio::awaitable<void> CloseWith(net::WebSocket& ws, websocket::close_code code, std::string_view reason) {
  net::CloseStatus status{static_cast<uint16_t>(code), std::string(reason)};
  if (auto closed = co_await ws.Close(base::Context::Background(), std::move(status)); !closed) {
    // Gone already, or no answer in time: the connection is cut either way.
  }
}

}  // namespace

// ---- Carried streams ---------------------------------------------------------

Carried::Carried(net::WebSocket socket) : ws(std::move(socket)), ex(ws->Executor()) {
  idle.emplace(ex, std::chrono::steady_clock::time_point::max());
}

void Carried::Leave() {
  shut = true;
  on_shut.clear();
  idle.reset();
  std::function<void()> released;
  {
    std::lock_guard lock(mu);
    released = std::move(on_close);
  }
  if (released) released();
}

asio::awaitable<void> Carried::Ended() {
  while (!(shut && ops == 0)) {
    beast::error_code ec;
    idle->expires_at(std::chrono::steady_clock::time_point::max());
    co_await idle->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Carried::Begin() { ++ops; }

void Carried::Finish() {
  --ops;
  if (shut && ops == 0 && idle) idle->cancel();
}

asio::awaitable<Piece> Carried::Read() {
  Piece out;
  if (shut) {
    out.End = true;
    co_return out;
  }
  Begin();
  while (!read_eof) {
    auto got = co_await ws->Read(base::Context::Background());
    if (!got) {
      read_eof = true;
      // A close of any status, or our own, is the end of the data.
      if (!base::As<net::CloseStatus>(got.error()) && !shut && !closing) out.Failure = got.error().Message();
      break;
    }
    if (got->Kind != net::MessageKind::kBinary) continue;
    if (got->Data.empty()) {
      read_eof = true;
      break;
    }
    out.Data = std::move(got->Data);
    break;
  }
  out.End = out.Data.empty();
  Finish();
  co_return out;
}

asio::awaitable<std::optional<std::string>> Carried::Write(std::string_view bytes) {
  if (write_end || closing || shut) co_return "the connection is closed";
  Begin();
  writing = true;
  net::Message m{net::MessageKind::kBinary, std::string(bytes)};
  auto written = co_await ws->Write(base::Context::Background(), std::move(m));
  writing = false;
  Finish();
  if (closing && !shut) co_await CloseNow();
  if (!written) co_return written.error().Message();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Carried::CloseWrite() {
  if (write_end) co_return std::nullopt;
  auto failed = co_await Write({});
  write_end = true;
  co_return failed;
}

asio::awaitable<void> Carried::CloseNow() {
  if (shut) co_return;
  closing = true;
  if (writing) co_return;  // the writer closes once its message is out
  shut = true;
  // No longer carried from here on, whatever the close handshake does.
  std::function<void()> released;
  {
    std::lock_guard lock(mu);
    released = std::move(on_close);
  }
  if (released) released();
  Begin();
  co_await CloseWith(*ws, websocket::close_code::normal, "");
  for (auto& fn : on_shut) fn();
  on_shut.clear();
  Finish();
  if (ops == 0 && idle) idle->cancel();
}

void Carried::Close() {
  asio::co_spawn(
      ex, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->CloseNow(); }, asio::detached);
}

// ---- Machines --------------------------------------------------------------

Machine::Machine(net::WebSocket& socket, asio::any_io_executor e) : ws(socket), ex(e), lock(e) {
  ping_every.emplace(ex);
  watch_every.emplace(ex);
}

void Machine::End() {
  ended = true;
  for (auto* t : {&ping_every, &watch_every}) {
    if (*t) (*t)->cancel();
  }
}

void Machine::Leave() {
  ended = true;
  ping_every.reset();
  watch_every.reset();
  lock.Close();
}

asio::awaitable<void> WriteLock::Lock() {
  while (held && !closed) {
    auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    waiters.push_back(t);
    beast::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  held = true;
}

void WriteLock::Close() {
  closed = true;
  // Each waiter wakes, finds the lock closed and goes on to a write that
  // fails at once; dropping the timers unwoken would leave them waiting
  // until the loop itself is gone.
  for (const auto& w : waiters) w->cancel();
  waiters.clear();
}

void WriteLock::Unlock() {
  held = false;
  if (!waiters.empty()) {
    waiters.front()->cancel();
    waiters.pop_front();
  }
}

asio::awaitable<bool> Machine::Write(std::string_view text, std::chrono::milliseconds within) {
  if (ended) co_return false;
  // A write that does not finish in time cuts the link: half a message
  // cannot be taken back.
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), within);
  net::Message m{net::MessageKind::kText, std::string(text)};
  auto written = co_await ws.Write(bounded, std::move(m));
  cancel();
  co_return written.has_value();
}

asio::awaitable<bool> Machine::Send(std::string text, std::chrono::milliseconds within) {
  co_await lock.Lock();
  const bool ok = co_await Write(text, within);
  lock.Unlock();
  co_return ok;
}

asio::awaitable<bool> Machine::Ask(std::string text, std::chrono::milliseconds within) {
  if (ended) co_return false;
  // Named before the co_await: g++ 12 destroys a temporary inside the
  // awaited expression twice.
  auto send = [self = shared_from_this(), text = std::move(text), within]() { return self->Send(text, within); };
  co_return co_await asio::co_spawn(ex, std::move(send), asio::use_awaitable);
}

base::Result<> Machine::Take(const std::shared_ptr<Carried>& s) {
  std::lock_guard l(mu);
  if (abandoned) return base::Fail(ErrNotConnected);
  if (carrying.size() >= kMaxStreams) return base::Fail(ErrTooMany);
  carrying.insert(s);
  return {};
}

void Machine::Release(const std::shared_ptr<Carried>& s) {
  std::lock_guard l(mu);
  carrying.erase(s);
}

size_t Machine::Count() {
  std::lock_guard l(mu);
  return carrying.size();
}

void Machine::Abandon() {
  std::set<std::shared_ptr<Carried>> taken;
  {
    std::lock_guard l(mu);
    taken.swap(carrying);
    abandoned = true;
  }
  for (const auto& s : taken) s->Close();
}

// ---- The registry ------------------------------------------------------------

std::string OpenRequest(std::string_view type, std::string_view ticket, std::string_view kind, std::string_view host,
                        int port, std::string_view reason) {
  base::Json j = base::Json::object();
  j["type"] = type;
  j["ticket"] = ticket;
  if (!kind.empty()) j["kind"] = kind;
  if (!host.empty()) j["host"] = host;
  if (port != 0) j["port"] = port;
  j["reason"] = reason;
  return j.dump() + "\n";
}

base::Result<std::string> NewTicket() {
  auto bytes = crypto::RandomBytes(24);
  if (!bytes) return base::Fail(bytes.error());
  return base::Base64URLEncode(*bytes);
}

void Registry::State::Add(const std::shared_ptr<Machine>& m) {
  {
    std::lock_guard l(mu);
    machines[Key{m->user, m->device}] = m;
    known[Key{m->user, m->device}] = m->runs;
  }
  log.Info()
      .Int("workspace_id", m->workspace)
      .Int("user_id", m->user)
      .Str("device_id", m->device)
      .Any("runs", RunsJson(m->runs))
      .Msg("a chat application linked");
}

void Registry::State::Remove(const std::shared_ptr<Machine>& m) {
  bool removed = false;
  {
    std::lock_guard l(mu);
    auto it = machines.find(Key{m->user, m->device});
    if (it != machines.end() && it->second == m) {
      machines.erase(it);
      removed = true;
    }
  }
  if (removed) {
    log.Info()
        .Int("workspace_id", m->workspace)
        .Int("user_id", m->user)
        .Int("carrying", static_cast<int64_t>(m->Count()))
        .Msg("a chat application went away");
  }
  m->Abandon();
}

bool Registry::State::Deliver(const std::string& ticket, const std::shared_ptr<Carried>& s, int64_t user,
                              const std::string& device) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard l(mu);
    auto it = waiting.find(ticket);
    if (it == waiting.end()) return false;
    if (it->second->who.user != user || it->second->who.device != device) {
      log.Warn()
          .Int("user_id", user)
          .Str("device_id", device)
          .Msg("a stream was offered a ticket issued to somebody else");
      return false;
    }
    p = it->second;
    waiting.erase(it);
  }
  std::shared_ptr<Machine> carrier = p->machine;
  auto taken = carrier->Take(s);
  if (!taken && base::Is(taken.error(), ErrNotConnected)) {
    std::shared_ptr<Machine> again;
    {
      std::lock_guard l(mu);
      if (auto it = machines.find(p->who); it != machines.end() && it->second != carrier) again = it->second;
    }
    if (again) {
      carrier = again;
      taken = carrier->Take(s);
    }
  }
  std::lock_guard l(mu);
  if (!taken) {
    if (!p->settled) {
      p->fail = taken.error();
      p->Wake();
    }
    return false;
  }
  // The waiter gave up in the meantime: the stream is nobody's and must
  // not stay counted against the device.
  if (p->settled) {
    carrier->Release(s);
    return false;
  }
  {
    std::lock_guard sl(s->mu);
    s->on_close = [carrier, weak = std::weak_ptr<Carried>(s)] {
      if (auto still = weak.lock()) carrier->Release(still);
    };
  }
  p->conn = s;
  p->Wake();
  return true;
}

void Registry::State::Refuse(const std::string& ticket, const std::string& reason) {
  std::lock_guard l(mu);
  auto it = waiting.find(ticket);
  if (it == waiting.end()) return;
  auto p = it->second;
  waiting.erase(it);
  p->fail = base::Errorf("{}: {}", ErrRefused, reason);
  p->Wake();
}

void Pending::Wake() {
  asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
}

asio::awaitable<base::Result<std::shared_ptr<Carried>>> Registry::State::Open(
    const base::Context& ctx, Key who, const std::function<std::string(const std::string&)>& build) {
  auto p = std::make_shared<Pending>();
  std::string ticket;
  if (ctx.Done()) co_return base::Fail(*ctx.Err());
  p->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(mu);
    auto it = machines.find(who);
    if (it == machines.end()) co_return base::Fail(ErrNotConnected);
    auto made = NewTicket();
    if (!made) co_return base::Fail(made.error());
    ticket = std::move(*made);
    p->machine = it->second;
    p->who = who;
    p->timer->expires_after(timing.Answer);
    waiting[ticket] = p;
  }
  auto forget = [&] {
    std::lock_guard l(mu);
    if (auto it = waiting.find(ticket); it != waiting.end() && it->second == p) waiting.erase(it);
    p->settled = true;
  };
  base::CancelRegistration on_cancel = ctx.OnCancel([p] { p->Wake(); });
  std::string request = build(ticket);
  const bool asked = co_await p->machine->Ask(std::move(request), timing.WriteWithin);
  if (!asked) {
    forget();
    std::shared_ptr<Carried> stray;
    {
      std::lock_guard l(mu);
      stray = std::exchange(p->conn, nullptr);
    }
    if (stray) stray->Close();
    co_return base::Fail(ErrNotConnected);
  }
  for (;;) {
    {
      std::lock_guard l(mu);
      if (p->conn || p->fail || ctx.Done() || std::chrono::steady_clock::now() >= p->timer->expiry()) break;
    }
    beast::error_code ec;
    co_await p->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  on_cancel.Release();
  std::shared_ptr<Carried> conn;
  std::optional<base::Error> fail;
  {
    std::lock_guard l(mu);
    if (auto it = waiting.find(ticket); it != waiting.end() && it->second == p) waiting.erase(it);
    p->settled = true;
    conn = std::exchange(p->conn, nullptr);
    fail = p->fail;
  }
  if (ctx.Done()) {
    // Delivered as the caller gave up: close it now rather than leave it
    // counted against the device until the link ends.
    if (conn) conn->Close();
    co_return base::Fail(*ctx.Err());
  }
  if (conn) co_return conn;
  if (fail) co_return base::Fail(*fail);
  co_return base::Fail(ErrNoAnswer);
}

bool Registry::State::Online(const Key& who) {
  std::lock_guard l(mu);
  return machines.contains(who);
}

Registry::Registry(Validator validate, std::vector<std::string> origins, logging::Logger log, Timing timing,
                   asio::io_context* waits)
    : validate_(std::move(validate)), origins_(std::move(origins)), state_(std::make_shared<State>()) {
  state_->log = log.With("component", "link");
  state_->timing = timing;
  state_->waits = waits != nullptr ? waits : &base::Executor::Process().IO();
  state_->on = asio::make_strand(*state_->waits);
}

Registry::~Registry() = default;

bool Registry::OriginAllowed(std::string_view origin, std::string_view host) const {
  return net::OriginAllowed(origin, host, origins_);
}

std::optional<RunsMap> Registry::Runs(int64_t user_id, std::string_view device_id) {
  std::lock_guard l(state_->mu);
  auto it = state_->machines.find(Key{user_id, std::string(device_id)});
  if (it == state_->machines.end()) return std::nullopt;
  return it->second->runs;
}

std::optional<RunsMap> Registry::Known(int64_t user_id, std::string_view device_id) {
  std::lock_guard l(state_->mu);
  auto it = state_->known.find(Key{user_id, std::string(device_id)});
  if (it == state_->known.end()) return std::nullopt;
  return it->second;
}

bool Registry::Online(int64_t user_id, const std::string& device_id) { return state_->Online(Key{user_id, device_id}); }

size_t Registry::Carrying(int64_t user_id, std::string_view device_id) {
  std::shared_ptr<Machine> m;
  {
    std::lock_guard l(state_->mu);
    auto it = state_->machines.find(Key{user_id, std::string(device_id)});
    if (it == state_->machines.end()) return 0;
    m = it->second;
  }
  return m->Count();
}

// ---- The control socket ------------------------------------------------------

namespace {

// Every PingEvery a ping, whose pong must come within PongWithin; a link
// that does not answer is cut, which ends its reader. The write lock is
// held until the pong comes.
asio::awaitable<void> KeepAlive(std::shared_ptr<Machine> m, Timing t) {
  for (;;) {
    m->ping_every->expires_after(t.PingEvery);
    beast::error_code ec;
    co_await m->ping_every->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (m->ended) co_return;
    co_await m->lock.Lock();
    const base::SteadyTime since = m->ws.LastPong();
    auto [write_ctx, cancel_write] = base::WithTimeout(base::Context::Background(), t.WriteWithin);
    base::Result<> answered = co_await m->ws.Ping(write_ctx);
    cancel_write();
    if (answered) {
      // Woken by the pong, or by the end of the link.
      auto [pong_ctx, cancel_pong] = base::WithTimeout(base::Context::Background(), t.PongWithin);
      answered = co_await m->ws.PongAfter(pong_ctx, since);
      cancel_pong();
    }
    m->lock.Unlock();
    if (!answered || m->ended) {
      m->ws.Cut();
      co_return;
    }
  }
}

// Every SessionEvery: "renew" once the token nears its expiry, and the
// link dropped once the token no longer validates.
asio::awaitable<void> WatchSession(std::shared_ptr<Machine> m, std::shared_ptr<Registry::State> st, Validator validate,
                                   std::string token, base::Time expires) {
  bool renewal_asked = false;
  for (;;) {
    m->watch_every->expires_after(st->timing.SessionEvery);
    beast::error_code ec;
    co_await m->watch_every->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (m->ended) co_return;
    if (!renewal_asked && expires != base::Time{} &&
        std::chrono::system_clock::now() > expires - st->timing.RenewBefore) {
      renewal_asked = true;
      st->log.Info()
          .Int("workspace_id", m->workspace)
          .Int("user_id", m->user)
          .Str("device_id", m->device)
          .Time("expires_at", expires)
          .Msg("asking the chat application to renew its credential");
      std::string renew = OpenRequest("renew", "", "", "", 0, "");
      if (!co_await m->Send(std::move(renew), st->timing.WriteWithin)) co_return;
    }
    auto check = [validate, token] { return validate(token); };
    Access again = co_await net::OnPool<Access>(m->ex, std::move(check));
    if (m->ended) co_return;
    if (!again.Accepted) {
      st->log.Info()
          .Int("workspace_id", m->workspace)
          .Int("user_id", m->user)
          .Msg("a link was closed: its session is no longer valid");
      co_await m->lock.Lock();
      // The reader sees the answer and ends the link.
      if (!m->ended) co_await CloseWith(m->ws, websocket::close_code::policy_error, "the session ended");
      m->lock.Unlock();
      co_return;
    }
  }
}

// The replies of a linked chat application until its socket ends.
asio::awaitable<void> ReadReplies(std::shared_ptr<Machine> m, std::shared_ptr<Registry::State> st) {
  for (;;) {
    auto got = co_await m->ws.Read(base::Context::Background());
    if (!got) break;
    Reply r;
    if (ParseReply(got->Data, r) == Unread::kNotJSON) {
      co_await m->lock.Lock();
      co_await CloseWith(m->ws, websocket::close_code::bad_payload, "failed to unmarshal JSON");
      m->lock.Unlock();
      break;
    }
    if (r.Type == "refused" && !r.Ticket.empty()) st->Refuse(r.Ticket, r.Reason);
  }
  m->End();
}

// The first message of a socket as a hello, or the socket closed as the
// failure asks; nullopt when it was refused. Silence past the wait is
// refused as a wrong first message.
asio::awaitable<std::optional<std::pair<Hello, Access>>> Authenticated(net::WebSocket& ws, const Validator& validate,
                                                                       Timing t) {
  auto first = co_await ws.Read(base::Context::Background(), t.Hello);
  Hello hello;
  Unread unread = first ? ParseHello(first->Data, hello) : Unread::kWrongShape;
  if (unread == Unread::kNotJSON) {
    co_await CloseWith(ws, websocket::close_code::bad_payload, "failed to unmarshal JSON");
    co_return std::nullopt;
  }
  if (unread != Unread::kNone || hello.Type != "authenticate") {
    co_await CloseWith(ws, websocket::close_code::policy_error, "authenticate first");
    co_return std::nullopt;
  }
  auto check = [validate, token = hello.Token] { return validate(token); };
  Access who = co_await net::OnPool<Access>(ws.Executor(), std::move(check));
  if (!who.Accepted) {
    co_await CloseWith(ws, websocket::close_code::policy_error, "invalid token");
    co_return std::nullopt;
  }
  co_return std::pair{std::move(hello), std::move(who)};
}

// Whichever way a socket's coroutine ends, also when its loop is destroyed
// with it, nothing reaches the stream afterwards: the HTTP server's, which
// goes when the coroutine does.
struct LeavingStream {
  net::WebSocket& ws;
  ~LeavingStream() { ws.Leave(); }
};

// The control socket, on its strand, until it ends.
asio::awaitable<void> ServeLinked(net::WebSocket ws, std::shared_ptr<Registry::State> st, Validator validate) {
  using namespace asio::experimental::awaitable_operators;
  LeavingStream left{ws};
  const Timing t = st->timing;
  auto hello = co_await Authenticated(ws, validate, t);
  if (!hello) co_return;
  auto& [said, who] = *hello;

  auto m = std::make_shared<Machine>(ws, ws.Executor());
  m->workspace = who.WorkspaceID;
  m->user = who.UserID;
  m->device = who.DeviceID;
  m->runs = said.Announced;
  std::string linked = OpenRequest("linked", "", "", "", 0, "");
  // Whichever way the coroutine ends, the machine leaves the registry and
  // lets go of the socket.
  struct Leaving {
    Registry::State& st;
    std::shared_ptr<Machine> m;
    bool added = false;
    ~Leaving() {
      if (added) st.Remove(m);
      m->Leave();
    }
  } leaving{*st, m};
  // The device is online before it hears that it is linked, since it may
  // be called on as soon as it has heard; the write lock, taken first,
  // keeps any open request made in between behind "linked".
  co_await m->lock.Lock();
  st->Add(m);
  leaving.added = true;
  const bool told = co_await m->Write(linked, t.WriteWithin);
  m->lock.Unlock();
  if (!told) co_return;
  // The reader ends the other two when the socket ends.
  co_await (ReadReplies(m, st) && KeepAlive(m, t) && WatchSession(m, st, validate, said.Token, who.ExpiresAt));
  st->Remove(m);
  leaving.added = false;
  // A writer may still hold the socket: let it finish before it goes.
  co_await m->lock.Lock();
  ws.Cut();
  m->lock.Unlock();
}

// A stream socket, on its strand, until whoever took it closes it.
asio::awaitable<void> ServeCarried(std::shared_ptr<Carried> s, std::string ticket, std::shared_ptr<Registry::State> st,
                                   Validator validate) {
  struct Leaving {
    std::shared_ptr<Carried> s;
    ~Leaving() {
      s->Leave();
      s->ws->Leave();
      s->ws.reset();
    }
  } leaving{s};
  auto hello = co_await Authenticated(*s->ws, validate, st->timing);
  if (!hello) co_return;
  const Access& who = hello->second;
  if (!st->Deliver(ticket, s, who.UserID, who.DeviceID)) {
    s->shut = true;
    co_await CloseWith(*s->ws, websocket::close_code::policy_error, "unknown or spent ticket");
    co_return;
  }
  co_await s->Ended();
}

}  // namespace

asio::awaitable<void> Registry::ServeControl(http::request<http::string_body> upgrade, beast::tcp_stream& stream) {
  // An open request is one small message that a call waits on: it goes out
  // at once, not after the acknowledgement of the one before.
  beast::error_code nodelay;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), nodelay);
  auto accepted = co_await net::WebSocket::Accept(base::Context::Background(), stream, std::move(upgrade),
                                                  SocketOptions(kControlMessageLimit));
  if (!accepted) co_return;
  const asio::any_io_executor on = accepted->Executor();
  // Named before the co_await: g++ 12 destroys a temporary inside the
  // awaited expression twice.
  asio::awaitable<void> serve = ServeLinked(std::move(*accepted), state_, validate_);
  co_await asio::co_spawn(on, std::move(serve), asio::use_awaitable);
}

asio::awaitable<void> Registry::ServeStream(std::string ticket, http::request<http::string_body> upgrade,
                                            beast::tcp_stream& stream) {
  // A call writes its request and the end of it back to back: small
  // messages go out at once rather than wait for the peer's acknowledgement.
  beast::error_code nodelay;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), nodelay);
  auto accepted =
      co_await net::WebSocket::Accept(base::Context::Background(), stream, std::move(upgrade), SocketOptions(0));
  if (!accepted) co_return;
  const asio::any_io_executor on = accepted->Executor();
  asio::awaitable<void> serve =
      ServeCarried(std::make_shared<Carried>(std::move(*accepted)), std::move(ticket), state_, validate_);
  co_await asio::co_spawn(on, std::move(serve), asio::use_awaitable);
}

}  // namespace kuv::link
