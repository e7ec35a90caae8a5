/*
 * Keeps a process-wide table of analyzers by key behind a reader-writer lock. Lookups copy the
 * shared_ptr out under the shared lock, so an analyzer already handed out stays alive and runs
 * unlocked even when Register replaces it.
 */
#include "sqlguard/analyzer.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kuv::sqlguard {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Analyzer>, std::less<>> by_key;
};

// The local static is initialised once, on first use, even when several threads arrive together.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void Register(std::string key, std::shared_ptr<const Analyzer> analyzer) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.by_key[std::move(key)] = std::move(analyzer);
}

std::shared_ptr<const Analyzer> AnalyzerFor(std::string_view key) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_key.find(key);
  if (it == r.by_key.end()) return nullptr;
  return it->second;
}

bool Supports(std::string_view key) { return AnalyzerFor(key) != nullptr; }

std::optional<size_t> CountStatements(std::string_view key, std::string_view text) {
  std::shared_ptr<const Analyzer> a = AnalyzerFor(key);
  if (!a) return std::nullopt;
  return a->CountStatements(text);
}

}  // namespace kuv::sqlguard
