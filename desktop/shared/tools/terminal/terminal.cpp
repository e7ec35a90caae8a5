#include "shared/tools/terminal/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/executor.h"
#include "base/syserror.h"
#include "base/text.h"
#include "shared/link/signal.h"
#include "shared/shell/child.h"
#include "shared/tools/files/path.h"
#include "shared/tools/info/info.h"
#include "shared/tools/mod/args.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kKeptOutput = 2097152;
constexpr size_t kReadSize = 8192;
constexpr auto kPoll = std::chrono::milliseconds(200);
// How long settling waits for a command's output to end once its shell has
// ended: a child left in the background may hold the pipes open.
constexpr auto kDrain = std::chrono::seconds(2);

// What the commands of one terminal printed and no answer has taken yet.
class OutputBuffer {
 public:
  void Append(std::string_view bytes) {
    std::lock_guard lock(mu_);
    text_ += LossyText(bytes);
    if (text_.size() > kKeptOutput) {
      size_t cut = text_.size() - kKeptOutput;
      while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
      text_.erase(0, cut);
    }
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The two reader tasks of one command: done when both streams ended.
struct Readers {
  std::atomic<int> Open{2};
  WakeAll Done;
  void Ended() {
    if (--Open == 0) Done.Fire();
  }
};

struct Session {
  std::string Name;
  std::filesystem::path Folder;
  std::filesystem::path EnvFile;
  std::filesystem::path CwdFile;
  std::shared_ptr<asio::posix::stream_descriptor> Input;
  pid_t Pid = -1;
  std::shared_ptr<Readers> Reading;
  std::optional<std::string> Running;
  std::optional<Clock::time_point> StartedAt;
  std::optional<int> LastExit;
  std::shared_ptr<OutputBuffer> Output = std::make_shared<OutputBuffer>();
};

struct Table {
  explicit Table(asio::any_io_executor ex) : Lock(std::move(ex)) {}
  AsyncMutex Lock;
  std::map<std::pair<int64_t, std::string>, std::shared_ptr<Session>> Sessions;
};

Table& Terminals() {
  static auto* table = [] {
    // A command that ended before its input was written must give the
    // writer an error, not end this program.
    ::signal(SIGPIPE, SIG_IGN);
    return new Table(base::Executor::Process().IO().get_executor());
  }();
  return *table;
}

std::string TerminalShown(const std::filesystem::path& p) { return LossyText(p.native()); }

asio::awaitable<void> ReadOutput(std::shared_ptr<asio::posix::stream_descriptor> stream,
                                 std::shared_ptr<OutputBuffer> output, std::shared_ptr<Readers> readers) {
  std::vector<char> chunk(kReadSize);
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await stream->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    output->Append(std::string_view(chunk.data(), n));
  }
  readers->Ended();
}

// Waits at most `limit` for the command's output streams to end.
asio::awaitable<void> Drain(std::shared_ptr<Readers> readers, Clock::duration limit) {
  if (!readers) co_return;
  auto until = Clock::now() + limit;
  while (readers->Open.load() > 0 && Clock::now() < until) {
    auto left = std::chrono::duration_cast<Clock::duration>(until - Clock::now());
    co_await WaitSignalOr(readers->Done, std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

uint64_t RunningSeconds(const Session& s) {
  if (!s.StartedAt) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *s.StartedAt).count());
}

nlohmann::json OrNull(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json OrNull(const std::optional<int>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json RunningFor(const Session& s) {
  return s.Running ? nlohmann::json(RunningSeconds(s)) : nlohmann::json(nullptr);
}

// Brings the terminal's state up to date when its shell has ended; answers
// the readers to drain (outside the table's lock) when it did.
std::shared_ptr<Readers> SettleLocked(Session& s) {
  if (s.Pid <= 0) return nullptr;
  int status = 0;
  pid_t done = ::waitpid(s.Pid, &status, WNOHANG);
  if (done == 0) return nullptr;
  s.LastExit = done > 0 && WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  s.Running.reset();
  s.StartedAt.reset();
  s.Pid = -1;
  s.Input.reset();
  std::ifstream in(s.CwdFile);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto trimmed = base::TrimSpace(text);
    std::error_code ec;
    if (!trimmed.empty() && std::filesystem::is_directory(std::string(trimmed), ec)) s.Folder = std::string(trimmed);
  }
  return s.Reading;
}

std::string NewFileStem() {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  static std::atomic<uint64_t> made{0};
  // Two terminals made within one clock tick still get two names.
  return fmt::format("kuv-shell-{}-{}{}", ::getpid(), std::max<int64_t>(nanos, 0),
                     made++ == 0 ? std::string() : fmt::format("-{}", made.load()));
}

// Makes an empty file that only this user can read, refusing one that is
// there already.
void MakePrivateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

struct Args {
  std::string Command;
  std::string Directory;
  std::string Input;
  uint64_t Wait = 0;
  bool Stop = false;
  bool Status = false;
  int64_t Conversation = 0;
  int64_t Workspace = 0;
  std::string Name;
};

nlohmann::json RunAnswer(Session& s) {
  return {{"output", ClipToTail(s.Output->Take())}, {"running", s.Running.has_value()},
          {"running_command", OrNull(s.Running)},   {"running_for_seconds", RunningFor(s)},
          {"exit_code", OrNull(s.LastExit)},        {"directory", TerminalShown(s.Folder)}};
}

asio::awaitable<ToolResult> Wait(std::pair<int64_t, std::string> key, uint64_t wait) {
  uint64_t seconds = wait == 0 ? 30 : std::min<uint64_t>(wait, 600);
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  auto& table = Terminals();
  while (true) {
    std::shared_ptr<Readers> drain;
    bool answer = false;
    {
      auto held = co_await table.Lock.Hold();
      auto& s = *table.Sessions.at(key);
      drain = SettleLocked(s);
      answer = !s.Running || Clock::now() >= deadline;
    }
    if (drain) co_await Drain(drain, kDrain);
    if (answer) {
      auto held = co_await table.Lock.Hold();
      co_return ToolResult::Success(RunAnswer(*table.Sessions.at(key)));
    }
    co_await PauseFor(kPoll);
  }
}

asio::awaitable<ToolResult> Stop(const std::pair<int64_t, std::string>& key) {
  auto& table = Terminals();
  auto held = co_await table.Lock.Hold();
  auto it = table.Sessions.find(key);
  if (it == table.Sessions.end()) co_return ToolResult::Success({{"running", false}, {"note", "nothing was running"}});
  auto session = it->second;
  auto& s = *session;
  auto stopped = s.Running;
  pid_t pid = std::exchange(s.Pid, -1);
  auto readers = s.Reading;
  s.Input.reset();
  s.Running.reset();
  s.StartedAt.reset();
  held.Release();
  // The waits run outside the table's lock.
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    if (::kill(pid, SIGKILL) == 0) {
      while (::waitpid(pid, nullptr, WNOHANG) == 0) co_await PauseFor(std::chrono::milliseconds(5));
    }
    co_await Drain(readers, kDrain);
  }
  auto again = co_await table.Lock.Hold();
  co_return ToolResult::Success({{"stopped", stopped ? *stopped : std::string("nothing")},
                                 {"running", false},
                                 {"output", ClipToTail(s.Output->Take())},
                                 {"directory", TerminalShown(s.Folder)}});
}

asio::awaitable<ToolResult> List(int64_t conversation) {
  auto& table = Terminals();
  std::vector<std::shared_ptr<Readers>> drains;
  nlohmann::json entries = nlohmann::json::array();
  {
    auto held = co_await table.Lock.Hold();
    for (auto& [key, session] : table.Sessions) {
      if (key.first != conversation) continue;
      auto& s = *session;
      if (auto drain = SettleLocked(s)) drains.push_back(std::move(drain));
      // The map is ordered by name within a conversation.
      entries.push_back({{"session", s.Name},
                         {"running", s.Running.has_value()},
                         {"running_command", OrNull(s.Running)},
                         {"running_for_seconds", RunningFor(s)},
                         {"directory", TerminalShown(s.Folder)},
                         {"last_exit_code", OrNull(s.LastExit)}});
    }
  }
  for (auto& drain : drains) co_await Drain(drain, kDrain);
  size_t count = entries.size();
  co_return ToolResult::Success({{"terminals", std::move(entries)}, {"count", count}});
}

// The folder TerminalFilesFolder made, removed when the process exits
// normally: it holds nothing a later run needs.
const std::filesystem::path* terminal_files = nullptr;

void RemoveTerminalFiles() {
  std::error_code ec;
  std::filesystem::remove_all(*terminal_files, ec);
}

}  // namespace

std::filesystem::path TerminalFilesFolder() {
  static const std::filesystem::path* folder = []() -> const std::filesystem::path* {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string templ = fmt::format("{}/kuv-shell-{}-XXXXXX", base, ::getpid());
    // mkdtemp makes the folder 0700, owned by this user, and never reuses one.
    if (::mkdtemp(templ.data()) == nullptr) return new std::filesystem::path();
    terminal_files = new std::filesystem::path(templ);
    std::atexit(RemoveTerminalFiles);
    return terminal_files;
  }();
  return *folder;
}

std::string QuotedForm(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : LossyText(text)) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

asio::awaitable<ToolResult> RunTerminalTool(nlohmann::json args) {
  Args a;
  ArgReader reader(
      args, {"command", "directory", "input", "wait", "stop", "status", "conversation", "workspace", "session"}, true);
  reader.Text("command", a.Command);
  reader.Text("directory", a.Directory);
  reader.Text("input", a.Input);
  reader.Unsigned("wait", a.Wait);
  reader.Bool("stop", a.Stop);
  reader.Bool("status", a.Status);
  reader.Signed("conversation", a.Conversation);
  reader.Signed("workspace", a.Workspace);
  reader.Text("session", a.Name);
  if (auto refusal = reader.Refusal()) co_return *refusal;
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) name = "main";
  std::pair<int64_t, std::string> key{a.Conversation, name};
  if (a.Status) co_return co_await List(a.Conversation);
  if (a.Stop) co_return co_await Stop(key);
  auto workspace = RequireWorkspaceFolder(a.Workspace);
  if (!workspace) co_return ToolResult::Denied(workspace.error().Message());

  auto& table = Terminals();
  auto held = co_await table.Lock.Hold();
  if (TerminalFilesFolder().empty()) {
    co_return ToolResult::Failed(
        "the command could not be started: no private folder for the terminal's files could be made");
  }
  auto& slot = table.Sessions[key];
  if (!slot) {
    slot = std::make_shared<Session>();
    slot->Name = name;
    slot->Folder = *workspace;
    auto stem = NewFileStem();
    slot->EnvFile = TerminalFilesFolder() / (stem + ".env");
    slot->CwdFile = TerminalFilesFolder() / (stem + ".cwd");
    MakePrivateFile(slot->EnvFile);
    MakePrivateFile(slot->CwdFile);
  }
  auto session = slot;
  auto& s = *session;

  if (!a.Input.empty()) {
    if (!s.Running) {
      co_return ToolResult::BadArguments(
          "nothing is running to type into. Run a command first, and answer it if it asks.");
    }
    std::string line = a.Input;
    if (line.back() != '\n') line += '\n';
    auto input = s.Input;
    held.Release();
    // A command that does not read keeps the pipe full; the table stays free.
    boost::system::error_code ec;
    size_t n = 0;
    if (input)
      n = co_await asio::async_write(*input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (!input || ec || n == 0) {
      co_return ToolResult::Failed(
          fmt::format("that could not be typed in: {}", input ? ec.message() : base::ErrnoText(EPIPE)));
    }
    co_return co_await Wait(key, a.Wait);
  }

  auto command = base::TrimSpace(a.Command);
  if (command.empty()) {
    if (!s.Running) co_return ToolResult::BadArguments("give a command to run, or input for what is running");
    held.Release();
    co_return co_await Wait(key, a.Wait);
  }

  if (s.Running) {
    auto output = s.Output->Take();
    bool printed = !base::TrimSpace(output).empty();
    auto seconds = RunningSeconds(s);
    co_return ToolResult::Success(
        {{"started", false},
         {"note", fmt::format("{} was NOT started: this conversation's terminal is busy with {}, running {}s so far. "
                              "{} Wait for it (call again with no command and a wait), answer it with input if it is "
                              "asking something, or stop it.",
                              QuotedForm(a.Command), QuotedForm(*s.Running), seconds,
                              printed ? "What it has printed since the last call is below."
                                      : "It has printed nothing new since the last call.")},
         {"output", ClipToTail(std::move(output))},
         {"running", true},
         {"running_command", *s.Running},
         {"running_for_seconds", seconds},
         {"directory", TerminalShown(s.Folder)}});
  }

  std::filesystem::path folder;
  if (auto dir = base::TrimSpace(a.Directory); !dir.empty()) {
    std::filesystem::path asked = dir.front() == '/' ? std::filesystem::path(std::string(dir)) : *workspace / dir;
    std::error_code ec;
    if (!std::filesystem::is_directory(asked, ec)) {
      co_return ToolResult::BadArguments(fmt::format("{} is not a folder on this computer", TerminalShown(asked)));
    }
    folder = std::filesystem::canonical(asked, ec);
    if (ec) folder = asked;
  } else {
    std::error_code ec;
    folder = std::filesystem::is_directory(s.Folder, ec) ? s.Folder : *workspace;
  }

  // Bash, whatever the person's own shell: the command policy that let the
  // line through reads it as Bash, and another shell (zsh's glob
  // qualifiers, its =name expansion) would run something else.
  std::string shell;
  for (const char* bash : {"/bin/bash", "/usr/bin/bash"}) {
    if (::access(bash, X_OK) == 0) {
      shell = bash;
      break;
    }
  }
  if (shell.empty())
    co_return ToolResult::Failed("the terminal runs commands with bash, which is not on this computer");
  std::string script = fmt::format(
      "[ -f {0} ] && . {0} 2>/dev/null\n"
      "cd {1} 2>/dev/null\n"
      "{2}\n"
      "         __kuv_code=$?\n"
      "export -p > {0} 2>/dev/null\n"
      "pwd > {3} 2>/dev/null\n"
      "exit $__kuv_code\n",
      ShellQuote(s.EnvFile.native()), ShellQuote(folder.native()), TrimEnd(a.Command), ShellQuote(s.CwdFile.native()));
  auto env = OwnEnvironment();
  if (auto path = ToolSearchPath()) env = EnvironmentWith(std::move(env), "PATH", *path);
  auto child = StartChild({.Argv = {shell, "-c", script}, .Env = std::move(env), .Folder = folder});
  if (!child) {
    co_return ToolResult::Failed(fmt::format("the command could not be started: {}", base::ErrnoText(child.error())));
  }
  auto ex = co_await asio::this_coro::executor;
  s.Input = std::make_shared<asio::posix::stream_descriptor>(ex, child->In.Release());
  s.Pid = child->Pid;
  s.Running = std::string(command);
  s.StartedAt = Clock::now();
  s.LastExit.reset();
  s.Reading = std::make_shared<Readers>();
  for (auto* fd : {&child->Out, &child->Err}) {
    auto stream = std::make_shared<asio::posix::stream_descriptor>(ex, fd->Release());
    asio::co_spawn(ex, ReadOutput(stream, s.Output, s.Reading), asio::detached);
  }
  held.Release();
  co_return co_await Wait(key, a.Wait);
}

}  // namespace kuv::desktop
