#include "tools/integrations/integrations.h"

namespace kuv::tools::integrations {
namespace {

class GatewaySource final : public Source {
 public:
  GatewaySource(tool::Tool declared, Gateway gateway) : declared_(std::move(declared)), gateway_(std::move(gateway)) {}

  std::vector<Phase> Phases() const override { return {Phase::kServices}; }

  std::vector<tool::Tool> Registered(const tool::Registry&) override { return {declared_}; }

  base::Result<void> Fit(Phase, Fitting& turn) override {
    auto it = turn.Loadout.Handlers.find("integrations");
    if (it == turn.Loadout.Handlers.end()) return {};
    auto on_demand = std::make_shared<const std::vector<tool::Schema>>(turn.Loadout.OnDemand);
    it->second = gateway_(turn.Services, [on_demand] { return *on_demand; });
    return {};
  }

 private:
  tool::Tool declared_;
  Gateway gateway_;
};

}  // namespace

std::shared_ptr<Source> NewSource(tool::Tool declared, Gateway gateway) {
  return std::make_shared<GatewaySource>(std::move(declared), std::move(gateway));
}

std::shared_ptr<Source> NewSource() {
  return NewSource(tool::Tool{.Schema = Schema(), .Handle = New(nullptr, nullptr)},
                   [](std::vector<Service> services, std::function<std::vector<tool::Schema>()> held) {
                     return New([services = std::move(services)] { return services; }, std::move(held));
                   });
}

}  // namespace kuv::tools::integrations
