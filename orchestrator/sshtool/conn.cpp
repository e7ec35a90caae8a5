#include "sshtool/conn.h"

#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/executor.h"

namespace kuv::sshtool {

namespace asio = boost::asio;

namespace {
// How soon a task that waits on something besides the socket runs again.
constexpr auto kSoon = std::chrono::milliseconds(20);
}  // namespace

struct Conn::IO {
  explicit IO(int fd) : strand(asio::make_strand(base::Executor::Process().IO())), socket(strand, fd), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
};

std::shared_ptr<Conn> Conn::Make(ssh_session session, int fd) { return std::shared_ptr<Conn>(new Conn(session, fd)); }

Conn::Conn(ssh_session session, int fd) : session_(session), fd_(fd), io_(std::make_unique<IO>(fd)) {}

Conn::~Conn() {
  if (session_ != nullptr) ssh_free(session_);
  CloseSocket();
}

void Conn::CloseSocket() {
  if (socket_closed_.exchange(true)) return;
  boost::system::error_code ec;
  io_->socket.cancel(ec);
  io_->socket.release();
  ::close(fd_);
}

void Conn::Post(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    start = !draining_;
    draining_ = true;
  }
  if (start) base::Executor::Process().Post([self = shared_from_this()] { self->Drain(); });
}

void Conn::Drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void Conn::Soon(std::function<void()> task) {
  if (closed_) {
    Post(std::move(task));
    return;
  }
  {
    std::lock_guard lock(mu_);
    soon_.push_back(std::move(task));
  }
  asio::post(io_->strand, [self = shared_from_this()] { self->Arm(); });
}

// On the I/O strand.
void Conn::Arm() {
  if (closed_) {
    std::deque<std::function<void()>> soon;
    {
      std::lock_guard lock(mu_);
      soon.swap(soon_);
    }
    for (auto& t : soon) Post(std::move(t));
    return;
  }
  bool want_read, want_timer;
  {
    std::lock_guard lock(mu_);
    want_read = !read_armed_ && (watching_ || !soon_.empty());
    want_timer = !timer_armed_ && !soon_.empty();
    if (want_read) read_armed_ = true;
    if (want_timer) timer_armed_ = true;
  }
  auto self = shared_from_this();
  auto flush = [self] {
    std::deque<std::function<void()>> soon;
    {
      std::lock_guard lock(self->mu_);
      soon.swap(self->soon_);
    }
    for (auto& t : soon) self->Post(std::move(t));
  };
  if (want_read) {
    io_->socket.async_wait(asio::posix::stream_descriptor::wait_read, [self, flush](boost::system::error_code ec) {
      bool watching;
      {
        std::lock_guard lock(self->mu_);
        self->read_armed_ = false;
        watching = self->watching_;
      }
      if (ec || self->closed_) return;
      flush();
      if (watching) self->Post([self] { self->Pump(); });
    });
  }
  if (want_timer) {
    io_->timer.expires_after(kSoon);
    io_->timer.async_wait([self, flush](boost::system::error_code) {
      {
        std::lock_guard lock(self->mu_);
        self->timer_armed_ = false;
      }
      flush();
    });
  }
}

bool Conn::Await(const base::Context& ctx, std::function<bool()> step) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool gone = false;
    bool running = false;
  };
  auto st = std::make_shared<State>();
  auto run = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = run;
  *run = [this, st, step, weak] {
    {
      std::lock_guard lock(st->mu);
      if (st->gone) return;
      st->running = true;
    }
    bool finished = step();
    std::lock_guard lock(st->mu);
    st->running = false;
    if (finished) st->done = true;
    st->cv.notify_all();
    if (finished || st->gone) return;
    if (auto again = weak.lock()) Soon([again] { (*again)(); });
  };
  Post([run] { (*run)(); });
  auto wake = ctx.OnCancel([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx.Done(); });
  if (st->done) return true;
  // The step may hold what the caller lends it: it is not left running.
  st->gone = true;
  st->cv.wait(lock, [&] { return !st->running; });
  return st->done;
}

uint64_t Conn::AddReader(std::function<bool()> reader) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_reader_;
  readers_[id] = std::move(reader);
  return id;
}

void Conn::RemoveReader(uint64_t id) {
  std::lock_guard lock(mu_);
  readers_.erase(id);
}

void Conn::Kick() {
  Post([self = shared_from_this()] { self->Pump(); });
}

void Conn::Watch(std::function<void()> ended) {
  {
    std::lock_guard lock(mu_);
    watching_ = true;
    ended_ = std::move(ended);
  }
  asio::post(io_->strand, [self = shared_from_this()] { self->Arm(); });
}

// On the strand: lets libssh read what arrived, runs the readers, and
// notices the end of the connection.
void Conn::Pump() {
  if (closed_) return;
  ssh_event ev = ssh_event_new();
  bool failed = false;
  if (ev != nullptr) {
    ssh_event_add_session(ev, session_);
    failed = ssh_event_dopoll(ev, 0) == SSH_ERROR;
    ssh_event_remove_session(ev, session_);
    ssh_event_free(ev);
  }
  std::map<uint64_t, std::function<bool()>> readers;
  {
    std::lock_guard lock(mu_);
    readers = readers_;
  }
  for (auto& [id, reader] : readers) {
    if (!reader()) RemoveReader(id);
  }
  char probe;
  ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  bool eof = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  if (failed || eof || ssh_is_connected(session_) == 0) {
    Ended();
    return;
  }
  bool watching;
  {
    std::lock_guard lock(mu_);
    watching = watching_;
  }
  if (watching) asio::post(io_->strand, [self = shared_from_this()] { self->Arm(); });
}

void Conn::Ended() {
  std::function<void()> ended;
  std::map<uint64_t, std::function<bool()>> readers;
  {
    std::lock_guard lock(mu_);
    watching_ = false;
    ended.swap(ended_);
    readers.swap(readers_);
  }
  // The readers see the end of their channels.
  for (auto& [id, reader] : readers) reader();
  if (ended) ended();
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(io_->strand, [self] {
    boost::system::error_code ec;
    self->io_->socket.cancel(ec);
    self->io_->timer.cancel();
  });
  Post([self] {
    {
      std::lock_guard lock(self->mu_);
      self->watching_ = false;
      self->readers_.clear();
      self->ended_ = nullptr;
    }
    ssh_disconnect(self->session_);
    // libssh leaves a descriptor it was given open.
    asio::post(self->io_->strand, [self] {
      self->CloseSocket();
      {
        std::lock_guard lock(self->closed_mu_);
        self->signed_out_ = true;
      }
      self->closed_cv_.notify_all();
    });
  });
}

bool Conn::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(closed_mu_);
  return closed_cv_.wait_for(lock, limit, [this] { return signed_out_; });
}

}  // namespace kuv::sshtool
