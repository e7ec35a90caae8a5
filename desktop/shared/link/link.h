// The one link of this program to its server: the shared state that the
// page's commands drive, the link task that runs one session after the
// other with a back-off, and the session on the control socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/link/signal.h"

namespace kuv::desktop {

enum class SessionEnd { kRetry, kNeedCredential, kReconnect };

struct LinkOptions {
  std::function<void()> RequestCredential;
  std::function<void(bool up)> OnLinkState;
  // The first back-off delay and the longest one.
  std::chrono::steady_clock::duration FirstDelay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration LongestDelay = std::chrono::seconds(30);
  // The tools the hello announces, with their versions; empty means the
  // tools this build answers.
  std::map<std::string, int64_t> Runs;
};

class LinkState {
 public:
  explicit LinkState(LinkOptions options, boost::asio::io_context* io = nullptr);
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;
  ~LinkState();

  const LinkOptions& Options() const { return options_; }
  boost::asio::io_context& IO() { return *io_; }

  bool Up() const { return up_.load(); }
  bool Running() const { return running_.load(); }

  // Sets the up flag; calls OnLinkState when that changed it.
  void SetUp(bool up);

  // Each a copy, under its own lock; Current takes both in that order.
  std::pair<std::string, std::string> Current();

  WakeAll& ReconnectSignal() { return reconnect_; }
  WakeAll& CredentialSignal() { return credential_signal_; }

  // What a running link task is: its cancellation and the socket of its
  // session, so that stopping it interrupts whatever it waits on.
  struct Task;

 private:
  friend void GiveLinkCredential(const std::shared_ptr<LinkState>& state, std::string server, std::string credential);
  friend void StopLink(LinkState& state);
  friend boost::asio::awaitable<void> RunLinkTask(std::shared_ptr<LinkState> state, std::shared_ptr<Task> task);

  const LinkOptions options_;
  boost::asio::io_context* io_;
  std::mutex address_mu_;
  std::string address_;
  std::mutex credential_mu_;
  std::string credential_;
  std::mutex slot_mu_;
  std::shared_ptr<Task> slot_;
  std::atomic<bool> running_{false};
  std::atomic<bool> up_{false};
  WakeAll reconnect_;
  WakeAll credential_signal_;
};

void GiveLinkCredential(const std::shared_ptr<LinkState>& state, std::string server, std::string credential);
void StopLink(LinkState& state);

// One session on the control socket. `task`, when given, is the link task
// it runs in (a stopped task's session ends without its finish).
boost::asio::awaitable<SessionEnd> RunLink(std::shared_ptr<LinkState> state, std::string server, std::string credential,
                                           std::shared_ptr<LinkState::Task> task = nullptr);

boost::asio::awaitable<void> RunLinkTask(std::shared_ptr<LinkState> state, std::shared_ptr<LinkState::Task> task);

}  // namespace kuv::desktop
