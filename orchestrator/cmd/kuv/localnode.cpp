/*
 * Launches an inference program as a supervised child of the server. LaunchLocalNode picks the
 * build, mints a join token, claims a port and builds the settings once; the child's Start
 * callback then combines them with the current environment and library credential at each start.
 * The returned stop function keeps the supervisor and the port claim alive, and has to be called
 * to end the node and give the port back. StartLocalNode wraps this and turns a failed launch into
 * a warning.
 */
#include "cmd/kuv/localnode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "app/fleet.h"
#include "base/text.h"
#include "cmd/kuv/background.h"
#include "cmd/kuv/firstrun.h"
#include "cmd/kuv/personal.h"
#include "config/config.h"
#include "privatefile/privatefile.h"
#include "store/identity.h"
#include "supervise/logged.h"
#include "supervise/process.h"
#include "supervise/supervisor.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace kuv::cmd::kuv {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using privatefile::FolderOf;
using privatefile::MakePrivateFolder;
using privatefile::NameOf;
using privatefile::PathError;
using privatefile::ReadIfExists;
using privatefile::WriteReplacing;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckLimit = 20s;

// Present: its status can be read and it is not a folder.
bool NodePresent(const std::string& path) {
  // The struct keyword is needed because the function stat hides the type of the same name. stat
  // follows links, so a link to a program counts as present.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An entry without '=' is its own name: find gives npos, and substr then takes the whole entry.
std::string_view VariableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string LastLines(std::string_view text, size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = base::Split(text, "\n");
  // Trailing newlines are already gone and do not count as lines. "a\nb\nc\nd\n\n" with n = 3 has
  // four lines, so from is 1 and the result is "b | c | d".
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += " | ";
    joined += lines[i];
  }
  return joined;
}

std::vector<std::string> NodeBaseEnvironment() {
  // The node joins with a token of its own; the server's keys, database
  // password and sign-in password have no business in another program.
  static constexpr std::string_view kSecrets[] = {"KUV_SESSION_SECRET", "KUV_ENCRYPTION_KEYS", "KUV_DB_DSN",
                                                  "KUV_DEV_SIGN_IN_PASSWORD"};
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool secret = false;
    // Whole names are compared, so a variable whose name merely begins like one of these is still
    // passed on.
    for (auto name : kSecrets) secret = secret || VariableName(entry) == name;
    if (!secret) out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> MergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    const std::string_view name = VariableName(entry);
    // The old entry is erased and the new one appended, so a replaced variable moves to the end:
    // {"A=1", "B=2"} with {"A=3"} gives {"B=2", "A=3"}. As this runs per entry, a later duplicate
    // within extra wins too.
    std::erase_if(base, [&](const std::string& e) { return VariableName(e) == name; });
    base.push_back(entry);
  }
  return base;
}

Result<NodeChoice> ChooseNode(const Context& ctx, const std::string& folder, std::string_view os,
                              const logging::Logger& log) {
  // The names follow the os argument rather than the system this was built for, which lets the
  // tests try Windows names elsewhere.
  const std::string suffix = os == "windows" ? ".exe" : "";
  const std::string graphics = folder + "/" + std::string(kGraphicsNode) + suffix;
  const std::string processor = folder + "/" + std::string(kProcessorNode) + suffix;
  const bool has_graphics = NodePresent(graphics);
  const bool has_processor = NodePresent(processor);
  if (!has_graphics && !has_processor) return Fail(Error(fmt::format("no inference node was installed in {}", folder)));

  // On macOS presence alone decides, with the graphics build first; its check is not run.
  if (os == "darwin") {
    if (has_graphics) return NodeChoice{graphics, true, "running on the graphics processor"};
    return NodeChoice{processor, false, "running on the processor"};
  }
  if (!has_graphics) return NodeChoice{processor, false, "this installation has no graphics build"};
  // The check only serves to choose between two builds. With the graphics build alone there is
  // nothing to fall back to, so it is returned unchecked.
  if (has_processor) {
    supervise::Command check;
    check.Path = graphics;
    check.Args = {"check"};
    check.Env = NodeBaseEnvironment();
    check.SignalGroup = true;
    auto [limited, cancel] = base::WithTimeout(ctx, kCheckLimit);
    auto outcome = supervise::RunCollecting(limited, check, {});
    cancel();
    // A failed check does not fail the launch. It is logged at debug level with the last three
    // lines of output, and the processor build is used.
    if (outcome.Err) {
      log.Debug()
          .Err(*outcome.Err)
          .Str("output", LastLines(outcome.Output, 3))
          .Msg("the graphics build did not run on this machine");
      return NodeChoice{processor, false, "no usable NVIDIA driver was found, so models run on the processor"};
    }
  }
  return NodeChoice{graphics, true, "running on the graphics processor"};
}

Result<NodeAt> NodeAddress(const std::string& state_dir) {
  const std::string path = state_dir + "/inference.port";
  // A file that cannot be read is treated like a missing one and leads to a fresh port.
  if (auto stored = ReadIfExists(path); stored && *stored) {
    auto text = base::TrimSpace(**stored);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole trimmed text has to be a positive number: "81x" stops short of the end and "0"
    // fails the last test, so both lead to a fresh port. Whether a positive number is usable as a
    // port is left to ClaimPortIfFree.
    if (ec == std::errc() && end == text.data() + text.size() && port > 0) {
      if (auto claim = base::ClaimPortIfFree(port)) return NodeAt{fmt::format("127.0.0.1:{}", port), std::move(*claim)};
    }
  }
  auto claim = base::ClaimFreePort();
  if (!claim) return Fail(Errorf("find a free port for the inference node: {}", claim.error()));
  const std::string port = std::to_string(claim->Port());
  // Without this record the next start could not try the same port again, so a failed write fails
  // the call.
  if (auto w = WriteReplacing(path, port); !w) return Fail(Errorf("record the inference port: {}", w.error()));
  return NodeAt{"127.0.0.1:" + port, std::move(*claim)};
}

Result<std::function<void()>> LaunchLocalNode(const Context& root, store::UserStore& users,
                                              app::InferenceMachines& machines, const config::Config& cfg,
                                              const logging::Logger& log) {
  auto bundle = PersonalBundleDir(cfg);
  if (!bundle) return Fail(bundle.error());
  auto state = PersonalStateDir(cfg);
  if (!state) return Fail(state.error());

  // The node programs lie next to the bundle folder, not inside it, so its parent is searched.
  auto choice = ChooseNode(root, FolderOf(*bundle), kThisOS, log);
  if (!choice) return Fail(choice.error());
  log.Info().Bool("accelerated", choice->Accelerated).Str("binary", NameOf(choice->Path)).Msg(choice->Reason);

  auto owner = users.GetByEmail(root, kOwnerEmail);
  if (!owner) return Fail(Errorf("find the owner to mint a join token for: {}", owner.error()));
  // One token per launch of the server: every restart of the node program
  // presents the same one.
  auto token = machines.MintJoinToken(root, owner->ID);
  if (!token) return Fail(Errorf("mint a join token: {}", token.error()));

  const std::string models = *state + "/models";
  if (auto r = MakePrivateFolder(models); !r) return Fail(Errorf("create the model directory: {}", r.error()));
  auto at = NodeAddress(*state);
  if (!at) return Fail(at.error());
  const std::string& address = at->Address;
  // A std::function needs a copyable closure, so the stop function holds the claim through a
  // shared pointer. Only Held is moved out of `at`; the address reference above stays valid.
  auto held = std::make_shared<base::PortClaim>(std::move(at->Held));

  const std::vector<std::string> fixed = {
      "KUV_NODE_ADDR=" + address,    "KUV_NODE_ADVERTISE=" + address,  "KUV_NODE_DATA=" + models,
      "KUV_NODE_NAME=This computer", "KUV_URL=http://" + cfg.HTTPAddr, "KUV_JOIN_TOKEN=" + *token,
  };
  const std::string program = choice->Path;
  const std::string log_path = *state + "/run/inference.log";

  supervise::Child child;
  child.Name = "inference";
  child.Shutdown = 20s;
  child.Restart = supervise::kPermanent;
  // The supervisor calls this after LaunchLocalNode has returned, so the locals are captured by
  // value. Only machines is a reference.
  child.Start = [&machines, log, fixed, program,
                 log_path](const Context& ctx) -> Result<std::unique_ptr<supervise::Process>> {
    std::vector<std::string> extra = fixed;
    // Read at every start, so a credential set meanwhile reaches the next run.
    auto credential = machines.LibraryCredential(base::WithoutCancel(ctx));
    // An unreadable credential is no reason to keep the node down: it starts without this setting.
    if (!credential) {
      log.Warn().Err(credential.error()).Msg("the model library credential could not be read");
    } else if (!credential->empty()) {
      extra.push_back("KUV_NODE_HUB_TOKEN=" + *credential);
    }
    supervise::Command cmd;
    cmd.Path = program;
    cmd.Args = {"serve"};
    // The node's own settings go in as extra, so they win over variables of the same name in the
    // server's environment, such as a KUV_URL set there.
    cmd.Env = MergeEnvironment(NodeBaseEnvironment(), extra);
    return supervise::StartLogged(std::move(cmd), log_path, "open the inference log", "start the inference node");
  };

  auto sup = std::make_unique<supervise::Supervisor>(log, supervise::kDefaultIntensity);
  sup->Add(std::move(child));
  auto running = std::make_shared<BackgroundSupervisor>(root, std::move(sup));
  return std::function<void()>([running, log, held] {
    // The order matters: the port stays claimed until the supervisor has been stopped, so another
    // start cannot pick it while the node may still be using it.
    auto result = running->Stop();
    held->Release();
    // Being cancelled is an expected way for the supervisor to end, so only other errors are
    // logged.
    if (!result && !base::Is(result.error(), base::ErrCanceled)) {
      log.Warn().Err(result.error()).Msg("the inference node did not stop cleanly");
    }
  });
}

std::function<void()> StartLocalNode(const Context& root, store::UserStore& users, app::InferenceMachines& machines,
                                     const config::Config& cfg, const logging::Logger& log) {
  auto stop = LaunchLocalNode(root, users, machines, cfg, log);
  if (!stop) {
    log.Warn().Err(stop.error()).Msg("local models are not available on this computer");
    // An empty lambda, not an empty std::function: calling the latter would throw
    // std::bad_function_call.
    return [] {};
  }
  return std::move(*stop);
}

}  // namespace kuv::cmd::kuv
