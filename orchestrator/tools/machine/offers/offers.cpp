#include "tools/machine/offers/offers.h"

#include "tools/machine/computer.h"

namespace kuv::tools::machine {

namespace {

class ComputerSource final : public Source {
 public:
  ComputerSource(Machines* machines, Reader* reader) : machines_(machines), reader_(reader) {}

  std::vector<Phase> Phases() const override { return {Phase::kOffers, Phase::kTerminal}; }

  std::vector<tool::Tool> Registered(const tool::Registry&) override { return Tools(machines_, reader_); }

  base::Result<void> Fit(Phase phase, Fitting& turn) override {
    if (phase == Phase::kOffers) {
      for (const auto& [name, offered] : Offers(machines_, turn.UserID, turn.DeviceID)) {
        if (offered) turn.Offered.insert(name);
      }
      return {};
    }
    // The App has read the policy (an unreadable one refuses the terminal
    // before this phase runs).
    cmdpolicy::Policy policy;
    if (turn.TerminalPolicy.is_object()) {
      try {
        policy = turn.TerminalPolicy.get<cmdpolicy::Policy>();
      } catch (const std::exception& e) {
        return base::Fail(base::Errorf("read the terminal's policy: {}", e.what()));
      }
    }
    BindTerminal(machines_, turn.Owner, turn.Loadout, std::move(policy));
    return {};
  }

 private:
  Machines* machines_;
  Reader* reader_;
};

}  // namespace

std::shared_ptr<Source> NewSource(const Deps& deps) {
  return std::make_shared<ComputerSource>(deps.Machines, deps.Pictures);
}

}  // namespace kuv::tools::machine
