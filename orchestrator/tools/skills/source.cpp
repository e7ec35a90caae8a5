// The skill tools as a source of a turn's tools.
#include "tools/skills/skills.h"

namespace kuv::tools::skills {
namespace {

class SkillSource final : public Source {
 public:
  explicit SkillSource(Kit kit) : kit_(std::move(kit)) {}

  std::vector<Phase> Phases() const override { return {Phase::kAgent, Phase::kSkills}; }

  // The blank actor stands in until Fit swaps in a handler and a validator bound to the running
  // agent.
  std::vector<tool::Tool> Registered(const tool::Registry&) override { return {kit_.Writer(model::Actor{})}; }

  base::Result<void> Fit(Phase phase, Fitting& turn) override {
    tool::Loadout& loadout = turn.Loadout;
    if (phase == Phase::kAgent) {
      // A loadout without write_skill is left alone, so an agent that was not given the tool does
      // not gain it here.
      auto it = loadout.Handlers.find("write_skill");
      if (it == loadout.Handlers.end()) return {};
      tool::Tool bound = kit_.Writer(model::Actor{turn.WriterID.value_or(0), turn.WriterName});
      it->second = std::move(bound.Handle);
      loadout.Validators["write_skill"] = std::move(bound.Validate);
      return {};
    }
    if (turn.Skills.empty()) return {};
    // With no Speaks callback set, exec is false.
    const bool exec = kit_.Speaks && kit_.Speaks(turn.UserID, turn.DeviceID, "skill_run");
    for (auto& t : kit_.Held(turn.Skills, exec)) {
      // The handler is keyed by the schema's name, so this must come before the schema is moved
      // away. A handler already under that name is replaced.
      loadout.Handlers[t.Schema.Name] = std::move(t.Handle);
      loadout.Schemas.push_back(std::move(t.Schema));
    }
    return {};
  }

 private:
  Kit kit_;
};

}  // namespace

std::shared_ptr<Source> NewSource(Kit kit) { return std::make_shared<SkillSource>(std::move(kit)); }

std::shared_ptr<Source> NewSource(const Deps& deps) { return NewSource(Over(deps.Store.Skills(), deps.Machines)); }

}  // namespace kuv::tools::skills
