// The SSH connections every SSH tool shares: per configuration (and
// caller's computer) one server record with a few signed-in connections,
// each carrying several sessions, a bound on the operations in flight, one
// sign-in at a time, and a reaper of idle connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "sshtool/conn.h"
#include "sshtool/settings.h"
#include "sshtool/signin.h"

namespace kuv::sshtool {

class Server;
struct Connection;

// The pool key of a configuration.
std::string Fingerprint(const Config& cfg);

// One operation's slot and place on a connection.
class Lease {
 public:
  Lease(std::shared_ptr<Server> server, std::shared_ptr<Connection> conn);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  // A new session (channel) on the lease's connection, moving once to
  // another connection when this one will not open it.
  base::Result<ssh_channel> Session(const base::Context& ctx, const std::string& owner);
  const std::shared_ptr<Conn>& Client() const;
  void Release();

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<Connection> conn_;
  std::once_flag released_;
};

class Pool {
 public:
  explicit Pool(base::Duration code_window);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { Close(); }

  base::Result<std::shared_ptr<Lease>> Acquire(const base::Context& ctx, const std::string& owner, const Config& cfg);
  // Nothing once signed in, a NeedsCode error for the next question, or
  // the refusal.
  base::Result<void> Answer(const std::string& owner, const std::string& text, bool use_password, bool abandon,
                            const Config& cfg);
  // Signs out; how many connections stay busy with other work.
  base::Result<int> Disconnect(const std::string& owner, const Config& cfg);
  void Close();

  // The reaper's pass, at `now`.
  void CloseIdle(base::SteadyTime now);
  const base::Context& Context() const { return ctx_; }
  base::Duration CodeWindow() const { return code_window_; }

 private:
  base::Result<std::shared_ptr<Server>> Find(const Config& cfg);

  const base::Duration code_window_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Server>> servers_;
  bool closed_ = false;
  std::unique_ptr<base::Ticker> reaper_;
};

}  // namespace kuv::sshtool
