// The brain tools as a source of a turn's tools.
#include "tools/brain/brain.h"

namespace kuv::tools::brain {
namespace {

// A turn without a WriterID writes as id 0, so the name is then all that identifies the writer.
model::Actor Writer(const Fitting& turn) { return model::Actor{turn.WriterID.value_or(0), turn.WriterName}; }

class BrainSource final : public Source {
 public:
  explicit BrainSource(Kit kit) : kit_(std::move(kit)) {}

  std::vector<Phase> Phases() const override { return {Phase::kAgent, Phase::kMemory}; }

  std::vector<tool::Tool> Registered(const tool::Registry&) override {
    // Bound to no brains and a blank writer until Fit replaces both, so a handler that was never
    // fitted has nothing in reach.
    tool::Tool write{.Schema = BrainWriteSchema(), .Handle = kit_.Write({}, model::Actor{})};
    write.Validate = kit_.Validate({});
    return {tool::Tool{.Schema = BrainSchema(), .Handle = kit_.Read({})}, std::move(write)};
  }

  base::Result<void> Fit(Phase phase, Fitting& turn) override {
    tool::Loadout& loadout = turn.Loadout;
    if (phase == Phase::kMemory) {
      // No memory brain means no memory tool in this turn, which is not an error.
      if (!turn.MemoryBrainID) return {};
      loadout.Schemas.push_back(MemorySchema());
      loadout.Handlers["memory"] = kit_.Memory(*turn.MemoryBrainID, Writer(turn));
      return {};
    }
    // A turn that did not load the tool is left without it; binding must not add it.
    if (auto read = loadout.Handlers.find("brain"); read != loadout.Handlers.end()) {
      read->second = kit_.Read(turn.Brains);
    }
    auto write = loadout.Handlers.find("brain_write");
    if (write == loadout.Handlers.end()) return {};
    write->second = kit_.Write(turn.Brains, Writer(turn));
    // Bound to the same brains as the handler above, so the card and the write agree on what is in
    // reach.
    loadout.Validators["brain_write"] = kit_.Validate(turn.Brains);
    return {};
  }

 private:
  Kit kit_;
};

}  // namespace

std::shared_ptr<Source> NewSource(Kit kit) { return std::make_shared<BrainSource>(std::move(kit)); }

std::shared_ptr<Source> NewSource(const Deps& deps) { return NewSource(Over(deps.Store.Brains())); }

}  // namespace kuv::tools::brain
