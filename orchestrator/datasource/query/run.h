// One call of a query tool: screen the statement, open a connection of its
// own, let the table and field policy decide and rewrite the statement
// through a cached guard, run it as a capped, time-limited read or as a
// write, and shape the answer or the failure for the model.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "datasource/datasource.h"
#include "datasource/query/settings.h"
#include "sqlguard/guard.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::datasource::query {

inline constexpr std::chrono::seconds kPingTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{20};
inline constexpr int kDefaultRows = 200;
inline constexpr int kMostRows = 2000;
inline constexpr std::chrono::seconds kGuardReuse{300};
inline constexpr std::chrono::seconds kIdleEntry{600};
inline constexpr size_t kSweepAbove = 64;

// The guards of the process, one per tool configuration (and per person for
// a carried connection), rebuilt after kGuardReuse.
class GuardCache {
 public:
  explicit GuardCache(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // The entry's guard while it is young enough, else a new one made from the
  // database's schema as `conn` reads it. `force` always reads it again.
  base::Result<std::shared_ptr<const sqlguard::Guard>> Load(const base::Context& ctx, const Conn& conn, bool force,
                                                            const Settings& s);
  // Forgets the guard of these settings.
  void Stale(const Settings& s);
  size_t Size() const;

 private:
  struct Entry {
    std::mutex mu;
    std::shared_ptr<const sqlguard::Guard> guard;
    base::Time taken{};
  };
  std::shared_ptr<Entry> EntryFor(const Settings& s);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// The cache every query tool of the process shares.
GuardCache& Guards();

std::string CacheKey(const Settings& s);
std::shared_ptr<sqlguard::Catalog> CatalogOf(const std::string& driver, const Schema& schema);

// What a run ends in: an answer, a refusal for the model, or an error
// (a failed write carries its answer too).
struct Outcome {
  std::optional<Result> Answer;
  std::string Refusal;
  std::optional<base::Error> Err;
};

Outcome Run(const base::Context& ctx, GuardCache& guards, const std::string& statement, const Args& params,
            int max_rows, const Settings& s);

// The notes on a truncated answer, binary columns and further result sets.
Result WithNotes(Result r);
std::string HeavyQueryMessage(const std::string& plan);
// "The database rejected it: " and the message less the driver's step.
std::string CleanDBError(const base::Error& err);

// Turns the stored connection into one that can be opened for this
// workspace (a kept file becomes its path).
using ConnectionStep = std::function<base::Result<Config>(int64_t workspace_id, const Config& c)>;

// The call handler of one query tool. With `machines`, a tool carried
// through the chat application reaches the caller's own computer.
tool::Handler MakeHandler(Settings s, tool::Machines* machines, ConnectionStep step, GuardCache& guards);

}  // namespace kuv::datasource::query
