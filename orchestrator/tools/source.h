// Where a turn's tools come from. Each source registers its tools once at
// start and, in the phases it declares, fits one turn's loadout to the
// agent running it: handlers registered for the whole server get rebound to
// the agent's knowledge bases and name, tools are added for the skills and
// memory it has, the guide learns the tools it ended up with. The App
// registers every source in one place and runs the phases; a new family of
// tools is a folder with a source and one line there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tool/result.h"
#include "tool/tool.h"
#include "tools/machine/machines.h"

namespace kuv::tools {

// The steps of fitting a turn's loadout, in the order they run. The
// loadout of an agent runs kOffers to kTerminal and then kGuide; the turn
// adds kSkills and kMemory (and, for the main agent of a conversation,
// kMainAgent) and runs kGuide once more, so the guide always sees the tools
// as they finally are.
enum class Phase : uint8_t {
  kOffers,    // before the registered tools are narrowed: the linked computer names what it runs (`Offered`)
  kAgent,     // registered tools are bound to the agent: its knowledge bases, its name as a writer
  kServices,  // the on-demand tools are known: what lists the connected services (`Services`) is bound
  kTerminal,  // the agent holds the terminal and its policy reads: bound to the owner (`TerminalPolicy`)
  kSkills,    // the tools of the skills within the agent's reach (`Skills`)
  kMemory,    // the agent's own memory (`MemoryBrainID`)
  // the main agent's own tools: its memory flag, its questions to the
  // person, handing work to other agents (`Channel`, `Agents`, `MaxFleetAgents`, `Queued`)
  kMainAgent,
  kGuide,  // the loadout's tools are settled: the tool guide is bound over them
};
inline constexpr size_t kPhases = static_cast<size_t>(Phase::kGuide) + 1;

// A connected outside service, as the integrations gateway lists it.
struct Service {
  int64_t ID = 0;  // 0 when no server of that name is known
  std::string Name;
  std::string Alias;  // the prefix its tools carry
  bool operator==(const Service&) const = default;
};

// An agent of the workspace the main agent may hand work to.
struct Delegate {
  std::string Key;
  std::string DelegationMode;  // the agent's configured setting
  bool operator==(const Delegate&) const = default;
};

// One turn's loadout while it is fitted, and what the sources read of the
// turn. A phase reads the fields its comment names; each source touches
// only the loadout.
struct Fitting {
  const base::Context& Ctx;
  tool::Loadout& Loadout;
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  std::string DeviceID;  // the person's linked computer; empty when none
  tool::Owner Owner;
  // The agent: the knowledge bases it was given and the writer stamped on
  // what its tools write (a person's id, or none for an agent).
  std::vector<int64_t> Brains;
  std::optional<int64_t> WriterID;
  std::string WriterName;
  std::optional<int64_t> MemoryBrainID;
  std::vector<int64_t> Skills;
  std::vector<Service> Services;
  // The main agent's conversation: its channel ("chat" for the chat page),
  // the agents it may hand work to, the most agents one fleet may have
  // (below 1: 20) and whether the server has a job queue.
  std::string Channel;
  std::vector<Delegate> Agents;
  int MaxFleetAgents = 0;
  bool Queued = false;
  // Filled in kOffers: the computer tools the person's computer runs.
  std::set<std::string> Offered;
  base::Json TerminalPolicy;
};

class Source {
 public:
  virtual ~Source() = default;
  // The phases in which Fit is called.
  virtual std::vector<Phase> Phases() const { return {}; }
  // The tools registered once at start, in order; `registry` is the one
  // they go into and outlives them.
  virtual std::vector<tool::Tool> Registered(const tool::Registry& registry);
  virtual base::Result<void> Fit(Phase phase, Fitting& turn);
};

// The person's remembered IANA zone name, or empty.
using ZoneOf = std::function<std::string(const base::Context&, int64_t user_id)>;

// A tool of the runtime's own, which a turn's loop answers itself: kind
// "internal", read only, its input schema written from `input`.
tool::Schema InternalSchema(std::string name, std::string friendly_name, std::string_view description,
                            const base::Json& input);

// A source that only registers these tools.
std::shared_ptr<Source> Registering(std::vector<tool::Tool> tools);

// What the sources of the server's own tools are made from. Everything
// outlives the sources.
struct Deps {
  store::Store& Store;
  tool::Authorizer& Authorizer;
  machine::Machines* Machines = nullptr;  // absent without a link registry
  machine::Reader* Pictures = nullptr;    // the picture model of the computer tools
  ZoneOf Zone;
  const base::Clock& Clock = base::SystemClock();
};

// The sources in the order they were added: the order of registration at
// start, and within each phase the order of fitting. Filled before serving,
// read afterwards from any thread.
class Sources {
 public:
  void Add(std::shared_ptr<Source> source);
  // Registers every source's tools; the registry's first refusal stops it
  // and is returned unchanged, with the tools after it left out.
  base::Result<void> Register(tool::Registry& registry) const;
  // Every source of that phase, in order; the first failure ends it.
  base::Result<void> Fit(Phase phase, Fitting& turn) const;

 private:
  std::vector<std::shared_ptr<Source>> all_;
  std::array<std::vector<Source*>, kPhases> by_phase_;
};

}  // namespace kuv::tools
