// The calendar tool's six actions: the model's arguments read and checked,
// carried out against the tool's source with the person's reading zone,
// every refusal a sentence with an error kind; and the validator and card
// that hold every write until a person approves it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "calendartool/contract.h"
#include "calendartool/http.h"
#include "calendartool/settings.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::calendartool {

inline constexpr int64_t kDefaultLimit = 50;
inline constexpr int64_t kMaxLimit = 250;
inline constexpr size_t kMaxAttendees = 100;

// What the template gives every call.
struct Setup {
  Zones PersonZone;
  std::shared_ptr<const Client> HTTP;
  const base::Clock* Clock = nullptr;
  std::string GoogleBase;
  std::string GraphBase;
};

struct Found {
  std::string Zone;
  std::string From;
  std::string To;
  size_t Matched = 0;
  std::vector<calendartool::Event> Events;
  size_t Unread = 0;
  std::string Next;
};
base::Json ToJson(const Found& f);

base::Result<Request> Parse(std::string_view args_json);
base::Result<Change> ChangeOf(std::string_view action, const base::Json& args);
base::Result<void> CheckRepeat(std::string_view rule);
struct Stretch {
  Instant From{};
  Instant To{};
};
base::Result<Stretch> WindowOf(std::string_view from, std::string_view to, const Zone& zone, base::Time now);
Found ListOf(std::vector<Occurrence> occurrences, const std::vector<base::Error>& problems, Instant from,
             const Request& req, Instant to, const Zone& zone);
std::string Searchable(const Occurrence& o);
std::string NextStep(const std::vector<base::Error>& problems, const Found& found, const Request& req);
base::Result<tool::Result> Failure(const base::Error& err, const Config& config);

// The source that serves the config's kind.
base::Result<std::unique_ptr<Source>> SourceFor(const Setup& setup, const Config& config,
                                                std::shared_ptr<tool::Grant> grant);

base::Result<tool::Result> Handle(const Setup& setup, const base::Context& ctx, Source& source, const Config& config,
                                  const tool::Call& call);
tool::Validator ValidatorOf(const Setup& setup, std::string_view config_json, std::shared_ptr<tool::Grant> grant);
tool::CardListener CardsOf(const Setup& setup, std::string_view config_json, std::shared_ptr<tool::Grant> grant);

}  // namespace kuv::calendartool
