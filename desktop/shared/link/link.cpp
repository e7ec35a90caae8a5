#include "shared/link/link.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor.h"
#include "shared/link/socket.h"
#include "shared/link/stream.h"
#include "shared/link/wire.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop {

namespace asio = boost::asio;

struct LinkState::Task {
  explicit Task(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  std::atomic<bool> stopped{false};
  std::weak_ptr<LinkSocket> socket;  // on the strand only

  // The task notices at its next wait: its socket is cut here, and its
  // back-off wait is woken by the state's credential signal.
  void Stop(std::shared_ptr<Task> self) {
    stopped = true;
    asio::post(strand, [self = std::move(self)] {
      if (auto s = self->socket.lock()) s->Cut();
    });
  }
};

LinkState::LinkState(LinkOptions options, asio::io_context* io)
    : options_(std::move(options)), io_(io != nullptr ? io : &base::Executor::Process().IO()) {}

LinkState::~LinkState() {
  std::lock_guard lock(slot_mu_);
  if (slot_) slot_->Stop(slot_);
}

void LinkState::SetUp(bool up) {
  if (up_.exchange(up) != up && options_.OnLinkState) options_.OnLinkState(up);
}

std::pair<std::string, std::string> LinkState::Current() {
  std::lock_guard a(address_mu_);
  std::lock_guard c(credential_mu_);
  return {address_, credential_};
}

void GiveLinkCredential(const std::shared_ptr<LinkState>& state, std::string server, std::string credential) {
  bool differs = false;
  {
    std::lock_guard lock(state->credential_mu_);
    differs = state->credential_ != credential;
  }
  {
    std::lock_guard lock(state->address_mu_);
    state->address_ = std::move(server);
  }
  {
    std::lock_guard lock(state->credential_mu_);
    state->credential_ = std::move(credential);
  }
  if (state->running_.exchange(true)) {
    if (differs) {
      LinkLog("a replacement credential: reconnecting on it");
      state->reconnect_.Fire();
    }
    LinkLog("a fresh credential, for the link already running");
    state->credential_signal_.Fire();
    return;
  }
  LinkLog("starting");
  auto task = std::make_shared<LinkState::Task>(asio::make_strand(state->IO()));
  {
    std::lock_guard lock(state->slot_mu_);
    state->slot_ = task;
  }
  asio::co_spawn(task->strand, RunLinkTask(state, task), [](std::exception_ptr) {});
}

void StopLink(LinkState& state) {
  {
    std::lock_guard lock(state.credential_mu_);
    state.credential_.clear();
  }
  std::shared_ptr<LinkState::Task> task;
  {
    std::lock_guard lock(state.slot_mu_);
    task = std::move(state.slot_);
  }
  if (task) {
    task->Stop(task);
    state.credential_signal_.Fire();
  }
  state.running_ = false;
  state.SetUp(false);
}

namespace {

// Sends the queued texts in order until the queue closes or a send fails.
asio::awaitable<void> ForwardLinkQueue(std::shared_ptr<OutQueue> queue, std::shared_ptr<LinkSocket> socket) {
  for (;;) {
    boost::system::error_code ec;
    std::string text = co_await queue->Channel().async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!co_await socket->SendText(std::move(text))) co_return;
  }
}

}  // namespace

asio::awaitable<SessionEnd> RunLink(std::shared_ptr<LinkState> state, std::string server, std::string credential,
                                    std::shared_ptr<LinkState::Task> task) {
  auto ex = co_await asio::this_coro::executor;
  std::string address = LinkSocketAddress(server) + "/v1/link";
  LinkLog(fmt::format("connecting to {}", address));
  auto opened = co_await LinkSocket::Open(address);
  if (!opened) {
    LinkLog(fmt::format("could not connect: {}", opened.error().Message()));
    co_return SessionEnd::kRetry;
  }
  auto socket = std::make_shared<LinkSocket>(std::move(*opened));
  if (task) {
    task->socket = socket;
    if (task->stopped) socket->Cut();
  }
  LinkRecord hello{.Type = "authenticate", .Token = credential};
  hello.Runs = state->Options().Runs.empty() ? OfferedTools() : state->Options().Runs;
  if (!co_await socket->SendText(EncodeLinkRecord(hello))) co_return SessionEnd::kRetry;

  auto queue = std::make_shared<OutQueue>(ex);
  asio::co_spawn(ex, ForwardLinkQueue(queue, socket), [](std::exception_ptr) {});

  bool linked = false;
  bool way_a = false;
  // The signal's wait is armed anew before each read; a wake that arrives
  // after its read ended finds another generation and does nothing.
  auto armed = std::make_shared<uint64_t>(0);
  auto signalled = std::make_shared<bool>(false);
  for (;;) {
    uint64_t generation = ++*armed;
    std::weak_ptr<LinkSocket> weak = socket;
    auto id = state->ReconnectSignal().Add([ex, armed, signalled, generation, weak] {
      // A socket gone with its runtime: nothing to post to.
      if (weak.expired()) return;
      asio::post(ex, [armed, signalled, generation, weak] {
        if (*armed != generation) return;
        *signalled = true;
        if (auto s = weak.lock()) s->Cut();
      });
    });
    Incoming in = co_await socket->Read();
    ++*armed;
    state->ReconnectSignal().Remove(id);
    if (task && task->stopped) co_return SessionEnd::kRetry;
    if (*signalled) {
      LinkLog("reconnecting with the replacement credential");
      way_a = true;
      break;
    }
    if (in.What == Received::kEnded) {
      way_a = true;
      break;
    }
    if (in.What == Received::kClose || in.What == Received::kFailed) break;
    if (in.What != Received::kText) continue;
    auto message = ReadOpenRequest(in.Data);
    if (!message) continue;
    if (message->Type == "linked") {
      linked = true;
      LinkLog("linked");
      state->SetUp(true);
    } else if (message->Type == "renew") {
      LinkLog("the gateway asked for a fresh credential");
      if (state->Options().RequestCredential) state->Options().RequestCredential();
    } else if (message->Type == "open") {
      asio::co_spawn(asio::make_strand(state->IO()), ServeLinkCall(server, credential, std::move(*message), queue),
                     asio::detached);
    }
  }
  // Closing the queue ends the writer's wait; cutting the socket below
  // ends a send it is in.
  queue->Close();
  queue.reset();
  state->SetUp(false);
  LinkLog(linked ? "the link closed" : "the credential was refused");
  socket->Cut();
  if (!linked) co_return SessionEnd::kNeedCredential;
  co_return way_a ? SessionEnd::kReconnect : SessionEnd::kRetry;
}

asio::awaitable<void> RunLinkTask(std::shared_ptr<LinkState> state, std::shared_ptr<LinkState::Task> task) {
  auto delay = state->Options().FirstDelay;
  for (;;) {
    if (task->stopped) co_return;
    auto [server, credential] = state->Current();
    if (credential.empty()) {
      LinkLog("stopped: there is no credential");
      state->running_ = false;
      co_return;
    }
    SessionEnd end = co_await RunLink(state, server, credential, task);
    if (task->stopped) co_return;
    if (end == SessionEnd::kReconnect) {
      delay = state->Options().FirstDelay;
      continue;
    }
    if (end == SessionEnd::kNeedCredential && state->Options().RequestCredential) state->Options().RequestCredential();
    bool signalled = co_await WaitSignalOr(state->CredentialSignal(), delay);
    if (task->stopped) co_return;
    if (signalled) {
      LinkLog("a credential arrived; connecting now");
      delay = state->Options().FirstDelay;
    } else {
      delay = std::min(delay * 2, state->Options().LongestDelay);
    }
  }
}

}  // namespace kuv::desktop
