#include "shared/tools/mod/calltable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/executor.h"
#include "shared/link/testpeer.h"
#include "shared/tools/files/testdir.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop {
namespace {

namespace asio = boost::asio;
using testing::RunSync;

asio::io_context& CalltableIO() { return base::Executor::Process().IO(); }

Request Call(std::string id, bool resume = false) { return {.Tool = "t", .Call = std::move(id), .Resume = resume}; }

// A tool that counts its runs and answers with its request's tool name.
struct Counted {
  std::atomic<int> runs{0};
  std::function<asio::awaitable<ToolResult>(Request)> Body() {
    return [this](Request r) -> asio::awaitable<ToolResult> {
      ++runs;
      co_return ToolResult::Success(r.Tool);
    };
  }
};

TEST(CallTable, OneIdentifierRunsOnceForConcurrentAndLaterAttempts) {
  CallTable table;
  std::atomic<int> runs{0};
  auto slow = [&](Request r) -> asio::awaitable<ToolResult> {
    ++runs;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    co_return ToolResult::Success(r.Tool);
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = [&]() -> asio::awaitable<std::string> {
    Request second = Call("c1");
    second.Tool = "other";  // joins the first call: the table is keyed by the identifier
    auto [a, b] = co_await (table.Answer(Call("c1"), slow) && table.Answer(second, slow));
    co_return EncodeCallResponse(a) + EncodeCallResponse(b);
  };
  EXPECT_EQ(RunSync(both(), CalltableIO()), R"({"ok":true,"content":"t"}{"ok":true,"content":"t"})");
  EXPECT_EQ(runs, 1);
  // Later, with or without resume: the stored answer.
  for (bool resume : {false, true}) {
    EXPECT_EQ(EncodeCallResponse(RunSync(table.Answer(Call("c1", resume), slow), CalltableIO())),
              R"({"ok":true,"content":"t"})");
  }
  EXPECT_EQ(runs, 1);
  // No identifier: runs every time.
  RunSync(table.Answer(Call(""), slow), CalltableIO());
  RunSync(table.Answer(Call(""), slow), CalltableIO());
  EXPECT_EQ(runs, 3);
}

TEST(CallTable, ResumeOfAnUnknownCallGivesTheRestartText) {
  CallTable table;
  Counted tool;
  auto answer = RunSync(table.Answer(Call("r1", true), tool.Body()), CalltableIO());
  EXPECT_EQ(answer.Kind, "failed");
  EXPECT_EQ(answer.Message, kRestartedMessage);
  EXPECT_EQ(tool.runs, 0);
  EXPECT_EQ(table.Size(), 0U);
  EXPECT_TRUE(RunSync(table.Answer(Call("r1", false), tool.Body()), CalltableIO()).Ok);
  EXPECT_EQ(tool.runs, 1);
}

TEST(CallTable, OldFinishedEntriesArePurged) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  CallTable table({}, [now] { return *now; });
  Counted tool;
  RunSync(table.Answer(Call("old"), tool.Body()), CalltableIO());
  *now += std::chrono::hours(1);
  RunSync(table.Answer(Call("new"), tool.Body()), CalltableIO());
  EXPECT_EQ(table.Size(), 1U);
  EXPECT_EQ(RunSync(table.Answer(Call("old", true), tool.Body()), CalltableIO()).Message, kRestartedMessage);
}

TEST(CallTable, TrimsTheOldestFinishedAndNeverARunningCall) {
  struct Case {
    size_t finished, running, left;
  } cases[] = {{513, 0, 513}, {5, 515, 516}};
  for (const auto& c : cases) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    CallTable table({}, [now] { return *now; });
    Counted tool;
    for (size_t i = 0; i < c.finished; ++i) {
      *now += std::chrono::milliseconds(1);
      RunSync(table.Answer(Call(fmt::format("f{}", i)), tool.Body()), CalltableIO());
    }
    // Calls that wait on a gate until the end of the case.
    auto gate = std::make_shared<asio::steady_timer>(CalltableIO(), std::chrono::hours(1));
    std::atomic<size_t> started{0};
    auto blocked = [gate, &started](Request) -> asio::awaitable<ToolResult> {
      ++started;
      boost::system::error_code ec;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return ToolResult::Success(nullptr);
    };
    std::vector<std::future<ToolResult>> running;
    for (size_t i = 0; i < c.running; ++i) {
      running.push_back(asio::co_spawn(asio::make_strand(CalltableIO()),
                                       table.Answer(Call(fmt::format("r{}", i)), blocked), asio::use_future));
    }
    while (started < c.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RunSync(table.Answer(Call("new"), tool.Body()), CalltableIO());
    EXPECT_EQ(table.Size(), c.left) << c.finished;
    // The oldest finished call went; the newest stayed.
    EXPECT_EQ(RunSync(table.Answer(Call("f0", true), tool.Body()), CalltableIO()).Message, kRestartedMessage);
    if (c.finished > 5) {
      EXPECT_TRUE(RunSync(table.Answer(Call("f512", true), tool.Body()), CalltableIO()).Ok);
    }
    asio::post(CalltableIO(), [gate] { gate->cancel(); });
    for (auto& f : running) EXPECT_TRUE(f.get().Ok);
  }
}

TEST(CallTable, FinishedAnswersStayWithinTheByteBudget) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  CallTable table({.MaxBytes = 10'000}, [now] { return *now; });
  auto big = [](Request) -> asio::awaitable<ToolResult> { co_return ToolResult::Success(std::string(3000, 'x')); };
  for (int i = 0; i < 6; ++i) {
    *now += std::chrono::milliseconds(1);
    RunSync(table.Answer(Call(fmt::format("b{}", i)), big), CalltableIO());
  }
  // Each call first trims to the budget, then adds its own answer.
  EXPECT_LE(table.FinishedBytes(), 10'000U + 3'500U);
  EXPECT_LE(table.Size(), 4U);
  Counted tool;
  EXPECT_EQ(RunSync(table.Answer(Call("b0", true), tool.Body()), CalltableIO()).Message, kRestartedMessage);
  EXPECT_TRUE(RunSync(table.Answer(Call("b5", true), tool.Body()), CalltableIO()).Ok);
}

TEST(CallRequest, DecodesByItsTable) {
  struct Case {
    std::string_view text;
    bool readable;
    std::string_view tool = "", call = "";
    bool resume = false;
    std::string_view args = "null";
  } cases[] = {
      {R"({"tool":"machine_info"})", true, "machine_info"},
      {R"( {"tool":"t","args":{"a":1},"call":"c","resume":true,"x":[1]} )", true, "t", "c", true, R"({"a":1})"},
      {R"({"tool":"t","args":null})", true, "t"},
      {R"({"args":{}})", false},
      {"", false},
      {R"({"tool":"t","call":null})", false},
      {R"({"tool":"t","resume":null})", false},
      {R"({"tool":"t","tool":"u"})", false},
      {R"({"tool":1})", false},
      {R"({"tool":"t"} {})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.text);
    ASSERT_EQ(r.has_value(), c.readable) << c.text;
    if (!r) {
      EXPECT_TRUE(UnreadableArguments(r.error().Message()).Message.starts_with("the arguments could not be read: "));
      continue;
    }
    EXPECT_EQ(r->Tool, c.tool);
    EXPECT_EQ(r->Call, c.call);
    EXPECT_EQ(r->Resume, c.resume);
    EXPECT_EQ(r->Args.dump(), c.args);
  }
}

TEST(CallResponse, WritesOnlyWhatIsThere) {
  struct Case {
    ToolResult result;
    std::string_view text;
  } cases[] = {
      {{.Ok = true}, R"({"ok":true})"},
      {ToolResult::Denied("no \"way\""), R"({"ok":false,"kind":"denied","message":"no \"way\""})"},
      {{.Ok = true, .Content = nlohmann::json(nullptr)}, R"({"ok":true,"content":null})"},
      {ToolResult::Success({{"b", 1}, {"a", {{"z", 1}, {"Y", 2}}}}),
       R"({"ok":true,"content":{"a":{"Y":2,"z":1},"b":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCallResponse(c.result), c.text);
}

TEST(LocalToolRunner, RoutesByExactNameAndAnswersForTheRest) {
  for (std::string name : {"Current_time", "current_time ", "", "browser", "terminal_"}) {
    auto r = RunSync(RunLocalTool({.Tool = name}), CalltableIO());
    EXPECT_EQ(r.Kind, "failed");
    EXPECT_EQ(r.Message, fmt::format("this version of the chat application does not know the ability \"{}\"", name));
  }
  auto time = RunSync(RunLocalTool({.Tool = "current_time", .Args = {{"junk", 1}, {"workspace", 3}}}), CalltableIO());
  ASSERT_TRUE(time.Ok);
  EXPECT_TRUE(time.Content->contains("utc"));
  EXPECT_FALSE(time.Content->contains("junk"));
}

TEST(LocalToolRunner, ComputerToolsAreOfferedAndFileToolsRunOnTheBlockingPool) {
  testing::ToolFolders dirs;
  dirs.Put("a.txt", "one\n");
  auto offered = OfferedTools();
  for (std::string_view name : {"read_file", "write_file", "edit_file", "find_files", "search_files", "read_image",
                                "terminal", "skill_install", "skill_run"}) {
    EXPECT_TRUE(offered.contains(std::string(name))) << name;
  }
  auto caller = std::this_thread::get_id();
  std::thread::id ran;
  auto read =
      RunSync(RunLocalTool({.Tool = "read_file", .Args = {{"path", "a.txt"}, {"workspace", 7}}}), CalltableIO());
  ASSERT_TRUE(read.Ok) << read.Message;
  EXPECT_EQ(read.Content->at("content"), "one");
  auto pool = RunSync(OnBlockingPool([&] {
                        ran = std::this_thread::get_id();
                        return ToolResult::Success(1);
                      }),
                      CalltableIO());
  EXPECT_NE(ran, caller);
  auto edit =
      RunSync(RunLocalTool({.Tool = "edit_file",
                            .Args = {{"path", "a.txt"}, {"find", "one"}, {"replace", "two"}, {"workspace", 7}}}),
              CalltableIO());
  EXPECT_TRUE(edit.Ok) << edit.Message;
  EXPECT_EQ(testing::ToolFolders::Get(dirs.Work() / "a.txt"), "two\n");
  auto shell = RunSync(
      RunLocalTool({.Tool = "terminal", .Args = {{"command", "cat a.txt"}, {"workspace", 7}, {"conversation", 77}}}),
      CalltableIO());
  EXPECT_EQ(shell.Content.value_or(nullptr).value("output", ""), "two\n") << shell.Message;
  auto skill = RunSync(
      RunLocalTool({.Tool = "skill_run", .Args = {{"skill", "none"}, {"version", 1}, {"script", "x"}}}), CalltableIO());
  EXPECT_EQ(skill.Kind, "skill_missing");
}

TEST(LocalToolRunner, MachineInfoDescribesThisComputer) {
  auto r = RunSync(RunLocalTool({.Tool = "machine_info", .Args = {{"extra", true}}}), CalltableIO());
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Content->at("operating_system"), "linux");
  EXPECT_EQ(r.Content->at("architecture"), "x86_64");
  std::vector<std::string> names;
  for (const auto& [name, entry] : r.Content->at("runtimes").items()) {
    names.push_back(name);
    EXPECT_EQ(entry.contains("version"), entry.at("installed").get<bool>()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Node.js", "PowerShell 7", "Python 3", "bash"}));
  EXPECT_TRUE(r.Content->at("runtimes").at("bash").at("installed").get<bool>());
}

TEST(LocalToolRunner, ABlockingBodyThatThrowsAnswersAndThePoolGoesOn) {
  auto thrown = RunSync(OnBlockingPool([]() -> ToolResult { throw std::runtime_error("boom"); }), CalltableIO());
  EXPECT_EQ(EncodeCallResponse(thrown),
            R"({"ok":false,"kind":"failed","message":"the tool stopped before it finished"})");
  EXPECT_TRUE(RunSync(OnBlockingPool([] { return ToolResult::Success(1); }), CalltableIO()).Ok);
}

}  // namespace
}  // namespace kuv::desktop
