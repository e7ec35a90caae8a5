#include "shared/tools/mod/runner.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor.h"
#include "link_tools_json.h"
#include "shared/link/stream.h"
#include "shared/tools/clock/clock.h"
#include "shared/tools/files/read.h"
#include "shared/tools/files/search.h"
#include "shared/tools/files/write.h"
#include "shared/tools/info/info.h"
#include "shared/tools/skill/skill.h"
#include "shared/tools/terminal/terminal.h"

namespace kuv::desktop {

namespace asio = boost::asio;

namespace {

std::mutex& BrowserMutex() {
  static std::mutex mu;
  return mu;
}

AwaitedTool& BrowserTool() {
  static AwaitedTool tool;
  return tool;
}

AwaitedTool CurrentBrowserTool() {
  std::lock_guard lock(BrowserMutex());
  return BrowserTool();
}

using BlockingTool = ToolResult (*)(const nlohmann::json& args);

// The file tools, each run as one task on the blocking pool.
BlockingTool BlockingBody(std::string_view name) {
  if (name == "read_file") return RunReadFile;
  if (name == "write_file") return RunWriteFile;
  if (name == "edit_file") return RunEditFile;
  if (name == "find_files") return RunFindFiles;
  if (name == "search_files") return RunSearchFiles;
  if (name == "read_image") return RunReadImage;
  return nullptr;
}

// The tools with a body in this build, besides the browser.
bool Answered(std::string_view name) {
  return name == "current_time" || name == "machine_info" || name == "terminal" || name == "skill_install" ||
         name == "skill_run" || BlockingBody(name) != nullptr;
}

}  // namespace

const std::map<std::string, int64_t>& LinkTools() {
  static const auto* tools = [] {
    auto* out = new std::map<std::string, int64_t>();
    auto doc = nlohmann::json::parse(kLinkToolsJson);
    for (const auto& [name, version] : doc.items()) out->emplace(name, version.get<int64_t>());
    return out;
  }();
  return *tools;
}

std::map<std::string, int64_t> OfferedTools() {
  std::map<std::string, int64_t> out;
  bool browser = static_cast<bool>(CurrentBrowserTool());
  for (const auto& [name, version] : LinkTools()) {
    if (Answered(name) || (name == "browser" && browser)) out.emplace(name, version);
  }
  return out;
}

void SetBrowserTool(AwaitedTool tool) {
  std::lock_guard lock(BrowserMutex());
  BrowserTool() = std::move(tool);
}

asio::awaitable<ToolResult> OnBlockingPool(std::function<ToolResult()> body) {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ToolResult>)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  base::Executor::Process().Post([done, body = std::move(body)] {
    std::optional<ToolResult> result;
    try {
      result = body();
    } catch (...) {
      result.reset();
    }
    done->try_send(boost::system::error_code{}, std::move(result));
  });
  auto answer = co_await done->async_receive(asio::use_awaitable);
  if (!answer) co_return ToolResult::Failed("the tool stopped before it finished");
  co_return std::move(*answer);
}

asio::awaitable<void> PauseFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<ToolResult> RunLocalTool(Request request) {
  const std::string& name = request.Tool;
  if (name == "current_time") co_return CurrentTime();
  if (name == "machine_info") co_return co_await MachineInfo();
  if (name == "terminal") co_return co_await RunTerminalTool(std::move(request.Args));
  if (name == "skill_install") co_return co_await InstallSkill(std::move(request.Args));
  if (name == "skill_run") co_return co_await RunSkill(std::move(request.Args));
  if (auto body = BlockingBody(name)) {
    // A named task: GCC 12 mishandles a capturing temporary inside co_await.
    std::function<ToolResult()> task = [body, args = std::move(request.Args)] { return body(args); };
    co_return co_await OnBlockingPool(std::move(task));
  }
  if (name == "browser") {
    if (auto tool = CurrentBrowserTool()) co_return co_await tool(std::move(request.Args));
  }
  co_return ToolResult::Failed(
      fmt::format("this version of the chat application does not know the ability \"{}\"", name));
}

asio::awaitable<void> DispatchToolCall(std::string server, std::string credential, OpenRequest open, CallTable* table) {
  auto socket = co_await OpenStreamSocket(server, credential, open.Ticket);
  if (!socket) co_return;
  std::string bytes = co_await CollectCallBytes(*socket);
  ToolResult answer;
  if (auto request = DecodeRequest(bytes); !request) {
    answer = UnreadableArguments(request.error().Message());
  } else {
    CallTable& calls = table != nullptr ? *table : CallTable::Process();
    answer = co_await calls.Answer(std::move(*request), [](Request r) { return RunLocalTool(std::move(r)); });
  }
  co_await SendCallAnswer(std::move(*socket), EncodeCallResponse(answer));
}

}  // namespace kuv::desktop
