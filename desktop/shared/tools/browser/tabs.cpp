// The tabs action: list, open, close and choose the pages of a
// conversation.
#include <fmt/format.h>

#include "base/text.h"
#include "shared/browser/page.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/browser.h"

namespace kuv::desktop::tools {

namespace {

using browser::PageRegistry;

constexpr std::string_view kOperations = "list, new, close, select";

std::string NoTab(uint64_t index, size_t count) {
  return fmt::format("there is no tab {}: {} open, numbered from 0", index, count);
}

ToolResult NewTab(int64_t conversation, const std::string& address) {
  auto& registry = PageRegistry::Process();
  if (!address.empty()) {
    if (auto refused = RefuseAddress(address)) return ToolResult::BadArguments(*refused);
    CurrentToolConnection();
    auto tabs = registry.ConversationTabs(conversation);
    for (size_t i = 0; i < tabs.Addresses.size(); ++i) {
      if (browser::SameAddress(tabs.Addresses[i], address)) {
        registry.SelectPage(conversation, i);
        return ListTabs(conversation,
                        "that address was already open, so that tab is now the current one rather "
                        "than a second copy of it.");
      }
    }
  }
  auto connection = EnsureToolBrowser();
  if (auto* text = std::get_if<std::string>(&connection)) return ToolResult::Failed(*text);
  auto slot = registry.ReservePageSlot();
  if (auto* refused = std::get_if<browser::SlotRefused>(&slot)) return ToolResult::Failed(refused->Text);
  if (auto& evicted = std::get<browser::SlotGranted>(slot).Evicted) registry.ClosePage({evicted->TargetId});
  auto opened = OpenToolPage(std::get<browser::CdpConnection>(connection));
  if (auto* text = std::get_if<std::string>(&opened)) return ToolResult::Failed(*text);
  PageHandle page = std::get<PageHandle>(opened);
  registry.RegisterPage(conversation, page, false);
  if (!address.empty()) {
    if (auto loaded = browser::NavigatePage(page, address); !loaded) {
      return ToolResult::Failed(loaded.error().Message());
    }
    registry.RecordPageAddress(conversation, page, address);
  }
  return ListTabs(conversation, std::nullopt);
}

}  // namespace

ToolResult RunTabsAction(const Json& args) {
  auto operation = TextField(args, "operation");
  auto tab = CountField(args, "tab");
  auto url = TextField(args, "url");
  if (!operation || !tab || !url) return ShapeError();
  const int64_t conversation = ConversationOf(args);
  const std::string op(base::TrimSpace(operation->value_or("")));
  const std::string address(base::TrimSpace(url->value_or("")));
  if (op.empty()) {
    return ToolResult::BadArguments(fmt::format("no operation, so there is nothing to do. They are {}.", kOperations));
  }
  auto& registry = PageRegistry::Process();
  if (op == "list") return ListTabs(conversation, std::nullopt);
  if (op == "new") return NewTab(conversation, address);
  if (op == "select") {
    if (!*tab) return ToolResult::BadArguments("Tab index is required");
    CurrentToolConnection();
    auto tabs = registry.ConversationTabs(conversation);
    if (tabs.Pages.empty()) return ToolResult::Failed("there are no tabs open");
    if (**tab >= tabs.Pages.size()) return ToolResult::Failed(NoTab(**tab, tabs.Pages.size()));
    registry.SelectPage(conversation, static_cast<size_t>(**tab));
    return ListTabs(conversation, std::nullopt);
  }
  if (op == "close") {
    CurrentToolConnection();
    auto tabs = registry.ConversationTabs(conversation);
    if (tabs.Pages.empty()) return ToolResult::Failed("there are no tabs open");
    const uint64_t index = tab->value_or(tabs.Current);
    if (index >= tabs.Pages.size()) return ToolResult::Failed(NoTab(index, tabs.Pages.size()));
    if (auto taken = registry.TakePage(conversation, static_cast<size_t>(index))) {
      registry.ClosePage({taken->TargetId});
    }
    return ListTabs(conversation, std::nullopt);
  }
  return ToolResult::BadArguments(
      fmt::format("\"{}\" is not one of the tab operations. They are {}.", op, kOperations));
}

}  // namespace kuv::desktop::tools
