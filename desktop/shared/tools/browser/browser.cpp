// The entry of the browser tool: which action for which conversation, the
// browser and the page it runs on, what the page waits on, and the race of
// an action against the page stopping to ask something.
#include "shared/tools/browser/browser.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/executor.h"
#include "base/text.h"
#include "shared/browser/binary.h"
#include "shared/browser/inject.h"
#include "shared/browser/supervise.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop::tools {

namespace {

using browser::CdpConnection;
using browser::PageRegistry;

constexpr std::array<std::string_view, 24> kActions = {"navigate",
                                                       "navigate_back",
                                                       "snapshot",
                                                       "take_screenshot",
                                                       "click",
                                                       "type",
                                                       "fill_form",
                                                       "press_key",
                                                       "select_option",
                                                       "hover",
                                                       "drag",
                                                       "drop",
                                                       "file_upload",
                                                       "wait_for",
                                                       "resize",
                                                       "tabs",
                                                       "handle_dialog",
                                                       "console_messages",
                                                       "network_requests",
                                                       "network_request",
                                                       "exec_js",
                                                       "save_session",
                                                       "forget_session",
                                                       "close"};

bool AnswersPendingAction(std::string_view action) { return action == "file_upload" || action == "handle_dialog"; }

// The one connection of the tool, its address and the lock that makes
// starts and connects one at a time.
struct ToolBrowserLink {
  browser::FairLock Lock;
  browser::ConnectionCache Cache;
};
ToolBrowserLink& Link() {
  static ToolBrowserLink link;
  return link;
}

ToolResult RunBrowserAction(const std::string& action, const Json& args, const PageHandle& page, int64_t conversation) {
  if (action == "navigate") return NavigateAction(args, page, conversation);
  if (action == "navigate_back") return NavigateBackAction(page);
  if (action == "snapshot") return SnapshotAction(args, page);
  if (action == "take_screenshot") return ScreenshotAction(args, page);
  if (action == "wait_for") return WaitForAction(args, page);
  if (action == "resize") return ResizeAction(args, page);
  if (action == "console_messages") return ConsoleAction(args, page);
  if (action == "network_requests") return NetworkRequestsAction(args, page);
  if (action == "network_request") return NetworkRequestAction(args, page);
  if (action == "exec_js") return ExecJsAction(args, page);
  if (action == "click") return ClickAction(args, page);
  if (action == "hover") return HoverAction(args, page);
  if (action == "type") return TypeAction(args, page);
  if (action == "press_key") return PressKeyAction(args, page);
  if (action == "fill_form") return FillFormAction(args, page);
  if (action == "select_option") return SelectOptionAction(args, page);
  if (action == "drag") return DragAction(args, page);
  if (action == "drop") return DropAction(args, page);
  if (action == "file_upload") return FileUploadAction(args, page);
  if (action == "handle_dialog") return HandleDialogAction(args, page);
  if (action == "save_session") return SaveSessionAction(page);
  if (action == "forget_session") return ForgetSessionAction(args, page);
  return ToolResult::Failed(fmt::format("{} is not a browser action", action));
}

ToolResult Opened(const Prompt& prompt) {
  return ToolResult::Success(
      Json{{"opened", prompt.Waiting},
           {"note", fmt::format("that worked, and the page has stopped to ask something. Nothing else can happen "
                                "until it is answered: use action {}.",
                                prompt.Answer)}});
}

// The action on a thread of the pool against a watcher of the page's
// prompts; the watcher looks first, so it wins a tie.
ToolResult RaceAgainstPrompts(const std::string& action, const Json& args, const PageHandle& page,
                              int64_t conversation) {
  struct Outcome {
    std::mutex Mu;
    std::condition_variable Cv;
    std::optional<ToolResult> Result;
  };
  auto outcome = std::make_shared<Outcome>();
  base::Executor::Process().Post([outcome, action, args, page, conversation] {
    ToolResult r;
    try {
      r = RunBrowserAction(action, args, page, conversation);
    } catch (...) {
      r = ToolResult::Failed("the tool stopped before it finished");
    }
    std::lock_guard lock(outcome->Mu);
    outcome->Result = std::move(r);
    outcome->Cv.notify_all();
  });
  for (;;) {
    if (auto prompt = PagePrompt(page)) return Opened(*prompt);
    std::unique_lock lock(outcome->Mu);
    if (outcome->Cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return outcome->Result.has_value(); })) {
      return std::move(*outcome->Result);
    }
  }
}

ToolResult ClosePath(int64_t conversation) {
  auto pages = PageRegistry::Process().TakeConversationPages(conversation);
  std::vector<std::string> ids;
  ids.reserve(pages.size());
  for (const auto& p : pages) ids.push_back(p.TargetId);
  if (!ids.empty()) PageRegistry::Process().ClosePage(ids);
  return ToolResult::Success(Json{{"closed", !ids.empty()}});
}

ToolResult OrdinaryPath(const std::string& action, const Json& args, int64_t conversation) {
  auto& registry = PageRegistry::Process();
  auto connection = EnsureToolBrowser();
  if (auto* text = std::get_if<std::string>(&connection)) return ToolResult::Failed(*text);
  // The lease gives the page back on every way out of the call.
  browser::PageLease lease;
  std::optional<browser::PageGoneReason> gone;
  if (auto current = registry.AcquireCurrentPage(conversation)) {
    lease = std::move(current->first);
    gone = current->second;
  } else {
    auto slot = registry.ReservePageSlot();
    if (auto* refused = std::get_if<browser::SlotRefused>(&slot)) return ToolResult::Failed(refused->Text);
    if (auto& evicted = std::get<browser::SlotGranted>(slot).Evicted) registry.ClosePage({evicted->TargetId});
    auto opened = OpenToolPage(std::get<CdpConnection>(connection));
    if (auto* text = std::get_if<std::string>(&opened)) return ToolResult::Failed(*text);
    gone = registry.RegisterPage(conversation, std::get<PageHandle>(opened), true);
    lease = browser::PageLease(&registry, conversation, std::move(std::get<PageHandle>(opened)));
  }
  connection = CdpConnection();
  const PageHandle& page = lease.Page();
  if (auto prompt = PagePrompt(page)) {
    if (prompt->Answer != action) {
      return ToolResult::Failed(fmt::format(
          "the page is waiting on {} and nothing else can happen until it is answered. Use action {} to answer it.",
          prompt->Waiting, prompt->Answer));
    }
  } else if (AnswersPendingAction(action)) {
    return ToolResult::BadArguments(
        fmt::format("{} answers something the page is waiting on, and this page is not waiting on anything.", action));
  }
  if (gone && action != "navigate" && action != "navigate_back") {
    return ToolResult::BadArguments(
        fmt::format("{}, so there is nothing here now. Navigate again to carry on.", browser::PageGoneText(*gone)));
  }
  if (AnswersPendingAction(action)) return RunBrowserAction(action, args, page, conversation);
  return RaceAgainstPrompts(action, args, page, conversation);
}

std::mutex& GatewayMutex() {
  static std::mutex mu;
  return mu;
}
std::string& Gateway() {
  static std::string address;
  return address;
}

}  // namespace

BrowserToolWaits& BrowserToolLimits() {
  static BrowserToolWaits waits;
  return waits;
}

int64_t ConversationOf(const Json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("conversation");
  if (it == args.end()) return 0;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    return n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(n) : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

std::variant<CdpConnection, std::string> EnsureToolBrowser() {
  PageRegistry::Process().StartIdleSweep();
  auto& link = Link();
  std::unique_lock lock(link.Lock);
  auto state = StateDir();
  if (!state) return std::string("this installation does not know where it keeps its files");
  auto program = browser::BrowserProgramPath(*state);
  if (!program) {
    return std::string(
        "the browser is not on this computer yet. It downloads itself the first time the application runs; if this "
        "persists, the download did not finish.");
  }
  auto connection = browser::BrowserSupervisor::Process().Supervise(*program, *state / "browser-profile");
  if (!connection) return connection.error().Message();
  browser::AdoptBrowser(link.Cache, *connection);
  lock.unlock();
  PageRegistry::Process().CloseLeftoverTargets(*connection);
  return *connection;
}

std::optional<CdpConnection> CurrentToolConnection() {
  auto& link = Link();
  std::unique_lock lock(link.Lock);
  // The browser's pipe is not reopened: once it closed, the browser is
  // gone, and the next start says so to the pages it had.
  if (link.Cache.Connection.Empty() || browser::IsConnectionClosed(link.Cache.Connection)) return std::nullopt;
  CdpConnection connection = link.Cache.Connection;
  lock.unlock();
  PageRegistry::Process().CloseLeftoverTargets(connection);
  return connection;
}

std::variant<PageHandle, std::string> OpenToolPage(const CdpConnection& connection) {
  auto& registry = PageRegistry::Process();
  auto created = browser::CdpCallTimed(connection, "Target.createTarget", Json{{"url", "about:blank"}});
  if (!created) {
    registry.GiveBackPageSlot(std::nullopt);
    return created.error().Message();
  }
  if (!created->is_object() || !created->contains("targetId") || !(*created)["targetId"].is_string()) {
    registry.GiveBackPageSlot(std::nullopt);
    return std::string("the browser opened a page and did not say which");
  }
  PageHandle page;
  page.TargetId = (*created)["targetId"].get<std::string>();
  auto fail = [&](std::string text) -> std::variant<PageHandle, std::string> {
    registry.GiveBackPageSlot(page.TargetId);
    return text;
  };
  auto attached =
      browser::CdpCallTimed(connection, "Target.attachToTarget", Json{{"targetId", page.TargetId}, {"flatten", true}});
  if (!attached) return fail(attached.error().Message());
  if (!attached->is_object() || !attached->contains("sessionId") || !(*attached)["sessionId"].is_string()) {
    return fail("the browser attached to a page and did not say how to reach it");
  }
  page.SessionId = (*attached)["sessionId"].get<std::string>();
  page.Connection = connection;
  page.Record = browser::StartPageWatch(connection, page.SessionId);
  const std::pair<const char*, Json> steps[] = {
      {"Page.enable", Json::object()},
      {"Runtime.enable", Json::object()},
      {"Log.enable", Json::object()},
      {"Network.enable", Json::object()},
      {"Page.setInterceptFileChooserDialog", Json{{"enabled", true}}},
      {"Page.addScriptToEvaluateOnNewDocument", Json{{"source", browser::InjectedScriptSource()}}},
  };
  for (const auto& [method, params] : steps) {
    auto answer = browser::CdpCallTimed(connection, method, params, page.SessionId);
    if (!answer) return fail(answer.error().Message());
  }
  if (browser::IsConnectionClosed(connection)) {
    return fail("the connection to the browser was lost while the page was being opened. Try again.");
  }
  return page;
}

void SetGatewayAddress(const std::string& address) {
  std::lock_guard lock(GatewayMutex());
  Gateway() = address;
}

std::string GatewayAddress() {
  std::lock_guard lock(GatewayMutex());
  return Gateway();
}

ToolResult RunBrowserTool(const Json& args) {
  const int64_t conversation = ConversationOf(args);
  std::string action;
  if (args.is_object()) {
    if (auto it = args.find("action"); it != args.end() && it->is_string()) {
      action = std::string(base::TrimSpace(it->get<std::string>()));
    }
  }
  const std::string names = fmt::format("{}", fmt::join(kActions, ", "));
  if (action.empty()) {
    return ToolResult::BadArguments(fmt::format("no action, so there is nothing to do. The actions are {}.", names));
  }
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return ToolResult::BadArguments(
        fmt::format("\"{}\" is not one of this browser's actions. They are {}.", action, names));
  }
  if (action == "close") return ClosePath(conversation);
  if (action == "tabs") return RunTabsAction(args);
  return OrdinaryPath(action, args, conversation);
}

void InstallBrowserTool() {
  PageRegistry::Process().SetToolConnection([] { return CurrentToolConnection(); });
  SetBrowserTool([](Json args) { return OnBlockingPool([args = std::move(args)] { return RunBrowserTool(args); }); });
}

}  // namespace kuv::desktop::tools
