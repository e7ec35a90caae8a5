/*
 * Holds the tool sources and runs them in the order they were added. Add files a source under each
 * phase it declares; Register collects the tools of all sources at start, and Fit calls just the
 * sources filed under one phase. The Source defaults register nothing and fit nothing, so a source
 * overrides only what it needs.
 */
#include "tools/source.h"

#include "base/jsonenc.h"

namespace kuv::tools {

tool::Schema InternalSchema(std::string name, std::string friendly_name, std::string_view description,
                            const base::Json& input) {
  tool::Schema s;
  s.Name = std::move(name);
  s.FriendlyName = std::move(friendly_name);
  s.Description = std::string(description);
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  s.InputSchema = base::EncodeJson(input).value_or("{}");
  return s;
}

std::vector<tool::Tool> Source::Registered(const tool::Registry&) { return {}; }

base::Result<void> Source::Fit(Phase, Fitting&) { return {}; }

namespace {

class Fixed final : public Source {
 public:
  explicit Fixed(std::vector<tool::Tool> tools) : tools_(std::move(tools)) {}
  std::vector<tool::Tool> Registered(const tool::Registry&) override { return tools_; }

 private:
  std::vector<tool::Tool> tools_;
};

}  // namespace

std::shared_ptr<Source> Registering(std::vector<tool::Tool> tools) { return std::make_shared<Fixed>(std::move(tools)); }

void Sources::Add(std::shared_ptr<Source> source) {
  // by_phase_ holds plain pointers, which stay valid because all_ owns the sources. This loop must
  // run before the move below empties `source`.
  for (Phase p : source->Phases()) by_phase_[static_cast<size_t>(p)].push_back(source.get());
  all_.push_back(std::move(source));
}

base::Result<void> Sources::Register(tool::Registry& registry) const {
  for (const auto& source : all_) {
    for (auto& t : source->Registered(registry)) {
      if (auto r = registry.Register(std::move(t)); !r) return r;
    }
  }
  return {};
}

base::Result<void> Sources::Fit(Phase phase, Fitting& turn) const {
  for (Source* source : by_phase_[static_cast<size_t>(phase)]) {
    if (auto r = source->Fit(phase, turn); !r) return r;
  }
  return {};
}

}  // namespace kuv::tools
