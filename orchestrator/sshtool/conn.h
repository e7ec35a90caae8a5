// One libssh session and the order its work runs in. A libssh session is
// not thread-safe, so everything done with it runs as tasks of one strand:
// one at a time on the blocking pool, each a non-blocking libssh call that
// asks to be run again when it cannot finish yet. The session's socket is
// watched by the I/O threads, which run the waiting tasks again once it is
// readable (or shortly, for a task that waits on something else), so a
// connection that is kept holds no thread.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace kuv::sshtool {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes the session and its socket `fd`.
  static std::shared_ptr<Conn> Make(ssh_session session, int fd);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Used only from tasks of this strand.
  ssh_session Session() const { return session_; }

  // Runs `task` on the strand.
  void Post(std::function<void()> task);
  // Runs `task` on the strand once the socket is readable or a moment has
  // passed.
  void Soon(std::function<void()> task);
  // Runs `step` on the strand until it returns true; false when the
  // context ended first (the step is then not run again).
  bool Await(const base::Context& ctx, std::function<bool()> step);

  // A reader runs on the strand each time the socket has news, and once
  // on Kick; it returns false to be dropped.
  uint64_t AddReader(std::function<bool()> reader);
  void RemoveReader(uint64_t id);
  // Runs the readers now.
  void Kick();
  // Starts watching the socket for the readers and for the connection's
  // end; `ended` runs once, on the strand, when the connection is gone.
  void Watch(std::function<void()> ended);

  // Signs out and frees the session; the readers are dropped.
  void Close();
  bool Closed() const { return closed_; }
  // Waits up to `limit` for a Close to have signed out and let the socket
  // go; true when it has.
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  Conn(ssh_session session, int fd);
  void Drain();
  void Arm();
  void Pump();
  void Ended();
  void CloseSocket();

  ssh_session session_;
  const int fd_;
  struct IO;
  std::unique_ptr<IO> io_;

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
  std::deque<std::function<void()>> soon_;
  std::map<uint64_t, std::function<bool()>> readers_;
  uint64_t next_reader_ = 0;
  bool watching_ = false;
  bool read_armed_ = false;
  bool timer_armed_ = false;
  std::function<void()> ended_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> socket_closed_{false};
  std::mutex closed_mu_;
  std::condition_variable closed_cv_;
  bool signed_out_ = false;
};

}  // namespace kuv::sshtool
