#include "shared/tools/skill/skill.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.h"
#include "base/syserror.h"
#include "base/text.h"
#include "shared/shell/child.h"
#include "shared/shell/services.h"
#include "shared/tools/files/path.h"
#include "shared/tools/files/read.h"
#include "shared/tools/mod/args.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr size_t kShown = 98304;
constexpr size_t kHandleBytes = 64;

std::atomic<int64_t>& RunLimitMs() {
  static std::atomic<int64_t> ms{300000};
  return ms;
}

std::string ErrorText(const std::error_code& ec) { return base::LowerInitial(ec.message()); }

void RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

struct Carried {
  std::string Path;
  std::optional<std::string> Text;
  std::optional<std::string> Base64;
  std::string Sha256;
};

ToolResult Install(const nlohmann::json& args) {
  std::string handle;
  int64_t version = 0;
  std::vector<Carried> files;
  ArgReader reader(args, {"skill", "version", "files"}, false, "InstallRequest");
  reader.Text("skill", handle, true);
  reader.Signed("version", version, true);
  if (const auto* list = reader.List("files")) {
    for (const auto& f : *list) {
      ArgReader element(f, {"path", "text", "base64", "sha256"}, false, "Carried");
      Carried c;
      element.Text("path", c.Path, true);
      element.OptionalText("text", c.Text);
      element.OptionalText("base64", c.Base64);
      element.Text("sha256", c.Sha256);
      reader.Adopt(element);
      if (!reader.Fault().empty()) break;
      files.push_back(std::move(c));
    }
  }
  if (!reader.Fault().empty()) {
    return ToolResult::BadArguments(fmt::format("that is not an install: {}", reader.Fault()));
  }
  if (files.empty()) return ToolResult::BadArguments("an install with no files in it");
  auto folder = SkillVersionFolder(handle, version);
  if (!folder) return ToolResult::BadArguments(folder.error().Message());
  if (IsFolder(*folder)) return ToolResult::Success({{"already", true}, {"installed", true}});
  fs::path handle_folder = folder->parent_path();
  if (handle_folder.empty()) return ToolResult::Failed("the skill has nowhere to live");
  std::error_code ec;
  fs::create_directories(handle_folder, ec);
  if (ec) return ToolResult::Failed(fmt::format("the skill's folder could not be made: {}", ErrorText(ec)));
  fs::path staging = handle_folder / fmt::format(".{}.part", version);
  RemoveAll(staging);
  auto fail = [&](ToolResult r) {
    RemoveAll(staging);
    return r;
  };
  for (const auto& f : files) {
    auto path = PackageFilePath(staging, f.Path);
    if (!path) return fail(ToolResult::BadArguments(path.error().Message()));
    std::string content;
    if (f.Text) {
      content = *f.Text;
    } else if (f.Base64) {
      auto decoded = base::Base64Decode(*f.Base64);
      if (!decoded) {
        return fail(ToolResult::BadArguments(
            fmt::format("{} did not arrive as readable data: {}", f.Path, decoded.error().Message())));
      }
      content = std::move(*decoded);
    }
    if (!f.Sha256.empty() && !base::EqualFoldAscii(Sha256Hex(content), f.Sha256)) {
      return fail(ToolResult::Failed(fmt::format("{} did not arrive intact and was not kept", f.Path)));
    }
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(ToolResult::Failed(fmt::format("{} could not be made: {}", f.Path, ErrorText(ec))));
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      int err = errno;
      return fail(ToolResult::Failed(fmt::format("{} could not be written: {}", f.Path, base::ErrnoText(err))));
    }
  }
  fs::rename(staging, *folder, ec);
  if (!ec) return ToolResult::Success({{"files", files.size()}, {"installed", true}});
  RemoveAll(staging);
  if (IsFolder(*folder)) return ToolResult::Success({{"already", true}, {"installed", true}});
  return ToolResult::Failed(fmt::format("the skill could not be put in place: {}", ErrorText(ec)));
}

asio::awaitable<void> ReadInto(std::shared_ptr<asio::posix::stream_descriptor> stream, std::shared_ptr<OutputTail> tail,
                               std::shared_ptr<std::atomic<int>> open) {
  std::vector<char> chunk(65536);
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await stream->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    tail->Add(std::string_view(chunk.data(), n));
  }
  --*open;
}

}  // namespace

base::Result<fs::path> SkillVersionFolder(std::string_view handle, int64_t version) {
  bool plain = !handle.empty() && handle.size() <= kHandleBytes &&
               std::all_of(handle.begin(), handle.end(),
                           [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!plain) return base::Fail(base::Errorf("{} is not a skill handle", handle));
  if (version <= 0) return base::Fail(base::Errorf("{} is not a version", version));
  auto state = StateDir();
  if (!state) return base::Fail(base::Errorf("this installation has no state directory"));
  return *state / ".kuv" / "skill" / std::string(handle) / std::to_string(version);
}

base::Result<fs::path> PackageFilePath(const fs::path& base, std::string_view path) {
  if (path.empty()) return base::Fail(base::Errorf("a file with no name"));
  auto refuse = [&] { return base::Fail(base::Errorf("{} is not a path inside the package", path)); };
  if (path.front() == '/') return refuse();
  fs::path out = base;
  bool first = true;
  for (const auto& part : base::Split(path, "/")) {
    bool was_first = std::exchange(first, false);
    if (part.empty()) continue;
    if (part == ".") {
      if (was_first) return refuse();
      continue;
    }
    if (part == "..") return refuse();
    out /= part;
  }
  return out;
}

std::optional<ScriptRuntime> ScriptRuntimeOf(const fs::path& script) {
  std::string name = script.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = base::AsciiLower(name.substr(dot + 1));
  if (ext == "py") return ScriptRuntime::kPython;
  if (ext == "js" || ext == "mjs" || ext == "cjs") return ScriptRuntime::kNode;
  if (ext == "sh") return ScriptRuntime::kBash;
  if (ext == "ps1") return ScriptRuntime::kPowerShell;
  return std::nullopt;
}

void OutputTail::Add(std::string_view bytes) {
  pending_ += bytes;
  size_t used = AppendLossy(text_, pending_, false);
  pending_.erase(0, used);
  // Only the last kShown bytes can be shown; keep a little slack so that
  // trimming is rare.
  if (text_.size() > 2 * kShown) {
    size_t drop = text_.size() - kShown;
    text_.erase(0, drop);
    cut_ += drop;
  }
}

void OutputTail::Close() {
  AppendLossy(text_, pending_, true);
  pending_.clear();
}

std::string OutputTail::Clipped() const { return ClipToTail(text_, cut_); }

std::string DescribeOutput(const std::string& output, const std::string& errors) {
  bool has_out = !base::TrimSpace(output).empty();
  bool has_err = !base::TrimSpace(errors).empty();
  if (has_out && has_err) return errors + "\n" + output;
  if (has_out) return output;
  if (has_err) return errors;
  return "It printed nothing.";
}

void SetSkillRunLimit(std::chrono::milliseconds limit) { RunLimitMs() = limit.count(); }

asio::awaitable<ToolResult> InstallSkill(nlohmann::json args) {
  std::function<ToolResult()> task = [args = std::move(args)] { return Install(args); };
  co_return co_await OnBlockingPool(std::move(task));
}

asio::awaitable<ToolResult> RunSkill(nlohmann::json args) {
  std::string handle;
  int64_t version = 0;
  std::string script;
  std::vector<std::string> script_args;
  int64_t workspace = 0;
  ArgReader reader(args, {"skill", "version", "script", "args", "workspace"}, false, "RunRequest");
  reader.Text("skill", handle, true);
  reader.Signed("version", version, true);
  reader.Text("script", script, true);
  reader.Texts("args", script_args);
  reader.Signed("workspace", workspace);
  if (!reader.Fault().empty()) {
    co_return ToolResult::BadArguments(fmt::format("that is not a script to run: {}", reader.Fault()));
  }
  auto folder = SkillVersionFolder(handle, version);
  if (!folder) co_return ToolResult::BadArguments(folder.error().Message());
  std::string skill_dir = LossyText(folder->native());
  if (!IsFolder(*folder)) {
    co_return ToolResult{.Ok = false,
                         .Content = nlohmann::json{{"skill_dir", skill_dir}},
                         .Kind = "skill_missing",
                         .Message = fmt::format("this computer does not have version {} of {}", version, handle)};
  }
  auto path = PackageFilePath(*folder, script);
  if (!path) co_return ToolResult::BadArguments(path.error().Message());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) {
    co_return ToolResult::Failed(fmt::format("{} is not in the copy of {} on this computer", script, handle));
  }
  auto runtime = ScriptRuntimeOf(*path);
  if (!runtime) {
    co_return ToolResult::BadArguments(
        fmt::format("{} is not a kind of script this computer knows how to run", script));
  }
  std::function<ToolResult()> probe = [r = *runtime] {
    auto program = FindRuntimeProgram(r);
    return program ? ToolResult::Success(*program) : ToolResult::Failed("");
  };
  auto found = co_await OnBlockingPool(std::move(probe));
  if (!found.Ok) {
    co_return ToolResult::Failed(
        fmt::format("{} needs {} and it is not installed on this computer", script, RuntimeOf(*runtime).DisplayName));
  }
  auto cwd = WorkspaceFolder(workspace).value_or(*folder);
  auto env = OwnEnvironment();
  env = EnvironmentWith(std::move(env), "PYTHONPATH", folder->native());
  env = EnvironmentWith(std::move(env), "NODE_PATH", (*folder / "node_modules").native());
  env = EnvironmentWith(std::move(env), "KUV_SKILL_DIR", folder->native());
  if (auto search = ToolSearchPath()) env = EnvironmentWith(std::move(env), "PATH", *search);
  std::vector<std::string> argv = {found.Content->get<std::string>(), path->native()};
  argv.insert(argv.end(), script_args.begin(), script_args.end());
  // The program is looked up in the PATH the child gets.
  auto child = StartChild({.Argv = std::move(argv), .Env = std::move(env), .Folder = cwd, .ScriptLimits = true});
  if (!child)
    co_return ToolResult::Failed(fmt::format("{} could not be started: {}", script, base::ErrnoText(child.error())));
  child->In = base::UniqueFd();  // standard input reads as empty
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RunLimitMs().load());
  auto ex = co_await asio::this_coro::executor;
  auto open = std::make_shared<std::atomic<int>>(2);
  auto out = std::make_shared<OutputTail>();
  auto err = std::make_shared<OutputTail>();
  auto out_stream = std::make_shared<asio::posix::stream_descriptor>(ex, child->Out.Release());
  auto err_stream = std::make_shared<asio::posix::stream_descriptor>(ex, child->Err.Release());
  asio::co_spawn(ex, ReadInto(out_stream, out, open), asio::detached);
  asio::co_spawn(ex, ReadInto(err_stream, err, open), asio::detached);
  pid_t pid = child->Pid;
  int status = 0;
  bool reaped = false;
  bool timed_out = false;
  while (true) {
    if (!reaped) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) reaped = true;
      if (r < 0 && errno != EINTR) {
        int e = errno;
        co_return ToolResult::Failed(fmt::format("{} ended badly: {}", script, base::ErrnoText(e)));
      }
    }
    if (reaped && open->load() == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    co_await PauseFor(std::chrono::milliseconds(10));
  }
  if (timed_out) {
    if (!reaped) ::kill(-pid, SIGKILL);
    if (!reaped) ::kill(pid, SIGKILL);
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that left the group may still hold a pipe: stop reading.
    boost::system::error_code ignored;
    out_stream->close(ignored);
    err_stream->close(ignored);
    while (open->load() > 0) co_await PauseFor(std::chrono::milliseconds(5));
  }
  out->Close();
  err->Close();
  auto output = out->Clipped();
  auto errors = err->Clipped();
  if (timed_out) {
    co_return ToolResult::Failed(fmt::format("{} was still running after {} seconds and was stopped. {}", script,
                                             RunLimitMs().load() / 1000, DescribeOutput(output, errors)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    co_return ToolResult::Success({{"exit_code", 0}, {"output", output}, {"skill_dir", skill_dir}, {"stderr", errors}});
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  co_return ToolResult{.Ok = false,
                       .Content = nlohmann::json{{"skill_dir", skill_dir}},
                       .Kind = "failed",
                       .Message = fmt::format("{} exited {}. {} (this skill's files are in {})", script, code,
                                              DescribeOutput(output, errors), skill_dir)};
}

}  // namespace kuv::desktop
