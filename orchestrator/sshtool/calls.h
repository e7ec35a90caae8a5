// One call of an SSH tool: its arguments read and checked against the
// command policy, the command run on the server through a lease of the
// pool in a pseudo-terminal, and what it printed handed back; a command
// that has not finished stays as the owner's one running command on that
// server, for later calls to type into, read from or stop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/executor.h"
#include "sshtool/pool.h"
#include "sshtool/settings.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::sshtool {

inline constexpr size_t kOutputCap = 65536;

// Carriage returns and terminal escape sequences taken out.
std::string Clean(std::string_view text);

class Interactive;

// The running commands, by owner and server.
class Sessions {
 public:
  Sessions() = default;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions() { Close(); }

  void Add(const std::shared_ptr<Interactive>& i);
  std::shared_ptr<Interactive> Get(const std::string& key);
  void Remove(const std::string& key);
  // Closes the commands untouched for `idle` or running for `longest`.
  void Reap(base::SteadyTime now, base::Duration idle, base::Duration longest);
  void Close();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Interactive>> open_;
  std::unique_ptr<base::Ticker> reaper_;
  bool closed_ = false;
};

struct Handler {
  Config Cfg;
  Pool* Connections;
  std::string Owner;
  Sessions* Running;
  tool::Machines* Machines;

  base::Result<tool::Result> Handle(const base::Context& ctx, const tool::Call& call) const;
};

}  // namespace kuv::sshtool
