#include "cmd/kuv/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "api/serve/serve.h"
#include "cmd/kuv/bootstrap.h"
#include "cmd/kuv/firstrun.h"
#include "cmd/kuv/personal.h"
#include "cmd/kuv/schema.h"
#include "cmd/kuv/serve.h"
#include "cmd/kuv/signals.h"
#include "migrations/migrations.h"
#include "store/sqlstore/sqlstore.h"
#include "supervise/watch.h"

namespace kuv::cmd::kuv {
namespace {

constexpr std::string_view kDevSignInMissing =
    "dev mode needs KUV_DEV_SIGN_IN_EMAIL and KUV_DEV_SIGN_IN_PASSWORD: the sign-in presents a real credential to "
    "the ordinary login, so there has to be one";

int Usage() {
  std::cerr << kUsage << "\n";
  return 2;
}

// What a command prints is its answer (a join token, a schema plan): when
// it cannot be written, say a reader that has gone, the run failed.
int Delivered(int status) {
  std::cout.flush();
  if (std::cout) return status;
  std::cerr << "kuv: the output could not be written\n";
  return status == 0 ? 1 : status;
}

// The target platforms of app builds, in the order app builds make them.
struct Platform {
  std::string_view os, arch;
};
constexpr Platform kBuildPlatforms[] = {{"darwin", "arm64"}, {"darwin", "amd64"}, {"windows", "amd64"}};

// What each subcommand does, for its help: printed before anything is
// opened, so that asking for help never starts a server or needs a
// database.
struct Help {
  std::string_view name, usage, about;
  void (*flags)(std::ostream&) = nullptr;
};
constexpr Help kHelp[] = {
    {"server", "kuv server",
     "Serves the team server (the API, the web pages and the hub) on KUV_HTTP_ADDR, against the database of "
     "KUV_DB_DSN; KUV_SESSION_SECRET and KUV_ENCRYPTION_KEYS must be set."},
    {"dev", "kuv dev",
     "The server for development: generated keys are allowed, and KUV_DEV_SIGN_IN_EMAIL and "
     "KUV_DEV_SIGN_IN_PASSWORD name the account the pages sign in with."},
    {"worker", "kuv worker", "Runs the queued jobs of the server whose database KUV_DB_DSN names."},
    {"personal", "kuv personal",
     "The one-person edition: starts its own MariaDB and serves on 127.0.0.1:8080 (KUV_HTTP_ADDR names another "
     "loopback address), with its state in KUV_PERSONAL_STATE or the configuration folder."},
    {"migrate", "kuv migrate [up|down|status|version]",
     "Brings the database of KUV_DB_DSN to this version's schema (up, the default), takes the last migration back "
     "(down), or says where it stands."},
    {"schema", "kuv schema [flags]",
     "Compares the database of KUV_DB_DSN with the declared schema in the folder schema/ of the working folder.",
     &PrintSchemaFlags},
    {"bootstrap", "kuv bootstrap -workspace SLUG -email ADDRESS -password PASSWORD|-",
     "Makes a workspace and its first administrator on the database of KUV_DB_DSN.", &PrintBootstrapFlags},
    {"join-token", "kuv join-token [-user ADDRESS]",
     "Prints the token with which an inference machine joins this server.", &PrintJoinTokenFlags},
    {"version", "kuv version", "Prints the version."},
    {"platforms", "kuv platforms", "Prints the platforms app builds are made for."},
};

bool AsksForHelp(std::string_view arg) { return arg == "help" || arg == "-h" || arg == "-help" || arg == "--help"; }

// The help `args` ask for, if they ask: "kuv help", "kuv --help",
// "kuv help <command>", or "--help" anywhere after a command.
std::optional<std::string> HelpAskedFor(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::string_view sub = args[0];
  if (AsksForHelp(sub)) {
    if (args.size() < 2) {
      std::string all = std::string(kUsage) + "\n\ncommands:\n";
      for (const Help& h : kHelp) all += fmt::format("  {:<11} {}\n", h.name, h.about);
      return all + "\n\"kuv help <command>\" or \"kuv <command> --help\" says more of one.\n";
    }
    sub = args[1];
  } else if (std::none_of(args.begin() + 1, args.end(), [](const std::string& a) { return AsksForHelp(a); })) {
    return std::nullopt;
  }
  for (const Help& h : kHelp) {
    if (h.name != sub) continue;
    std::ostringstream out;
    out << "usage: " << h.usage << "\n\n" << h.about << "\n";
    if (h.flags != nullptr) {
      out << "\n";
      h.flags(out);
    }
    return out.str();
  }
  return std::nullopt;
}

}  // namespace

std::string_view VersionText() { return KUV_VERSION_TEXT; }

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  if (auto help = HelpAskedFor(args)) {
    std::cout << *help;
    return Delivered(0);
  }
  std::string sub = args[0];
  bool dev = false;
  if (sub == "dev") {
    sub = "server";
    dev = true;
  }
  if (sub == "version") {
    std::cout << VersionText() << "\n";
    return Delivered(0);
  }
  if (sub == "platforms") {
    for (const auto& p : kBuildPlatforms) std::cout << p.os << "/" << p.arch << "\n";
    return Delivered(0);
  }

  // The personal edition keeps its keys in its state folder.
  auto loaded = config::Load(sub == "personal" ? config::MissingKeys::kLeave : config::MissingKeys::kGenerate);
  if (!loaded) {
    logging::New("", "").Error().Err(loaded.error()).Msg("invalid configuration");
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  FindPagesBesideExecutable(cfg);
  logging::Logger log =
      logging::New(cfg.LogLevel, cfg.LogFormat).With("mode", sub).With("version", std::string(VersionText()));
  for (const config::DotenvSkip& skipped : cfg.DotenvSkipped) {
    log.Warn()
        .Int("line", static_cast<int64_t>(skipped.Line))
        .Str("error", skipped.Why)
        .Msg("a line of .env could not be read and is ignored; the others apply");
  }

  if (dev) {
    cfg.Dev = true;
    if (std::getenv("KUV_BASE_URL") == nullptr || *std::getenv("KUV_BASE_URL") == '\0') {
      cfg.BaseURL = config::DeriveBaseURL(cfg.HTTPAddr);
    }
    if (cfg.DevSignInEmail.empty() || cfg.DevSignInPassword.empty()) {
      log.Error().Msg(kDevSignInMissing);
      return 1;
    }
    log = log.With("dev", true);
  }

  // A shared deployment must keep its keys across restarts: a per-boot key
  // would make every stored secret unreadable after the next start, and a
  // worker could not open what the server sealed.
  if ((sub == "server" && !dev) || sub == "worker") {
    if (cfg.EncryptionKeysGenerated || cfg.SessionSecretGenerated) {
      log.Error().Msg(
          "KUV_ENCRYPTION_KEYS and KUV_SESSION_SECRET must be set in server and worker modes: generated ones are "
          "lost at every restart, and with them every stored secret and session");
      return 1;
    }
  }

  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  SignalScope signals(cancel_root);
  // After the signals are blocked: arming starts the watcher's thread.
  if (auto armed = supervise::EndChildrenOnExit(log); !armed) {
    log.Warn().Err(armed.error()).Msg("what this program starts may outlive it if it is killed");
  }

  // The stop watchers end the run the way a first signal does, and give
  // later signals their default effect back.
  std::unique_ptr<PersonalRun> personal;
  if (sub == "personal") {
    auto prepared = PreparePersonal(
        cfg, root,
        [cancel_root, &signals] {
          cancel_root();
          signals.Restore();
        },
        log);
    // A stop asked for while starting is no failure.
    if (!prepared) return root.Err() ? 0 : 1;
    personal = std::move(*prepared);
  }

  // The address is taken before the database is opened, so that a port
  // another program holds is said at once.
  std::optional<api::Listener> bound;
  if (personal) {
    bound = personal->TakeListener();
  } else if (sub == "server") {
    auto taken = api::serve::Bind(root, log, cfg.HTTPAddr, api::serve::PreviousServerHere);
    if (!taken) {
      if (root.Err()) return 0;
      log.Error().Err(taken.error()).Msg("cannot serve on this address");
      return 1;
    }
    bound = std::move(*taken);
  }

  int status = 0;
  {
    Cleanup cleanup;
    if (personal) cleanup.Arrange([&personal] { personal->StopDatabase(); });
    auto opened = store::sqlstore::Open(root, cfg.DBDSN);
    if (!opened) {
      if (!personal || !root.Err()) {
        log.Error().Err(opened.error()).Msg("database connection failed");
        status = 1;
      }
    } else {
      std::shared_ptr<store::sqlstore::SQLStore> st = std::move(*opened);
      // Last on the way out: closing lets the pool's connections go; a
      // failure is logged and leaves the exit status as it was.
      cleanup.Arrange([st, log] {
        if (auto closed = st->Close(); !closed) log.Warn().Err(closed.error()).Msg("database close failed");
      });

      base::Result<> result;
      bool usage = false;
      const std::vector<std::string> rest(args.begin() + 1, args.end());
      if (sub == "personal" && !SeedFirstRun(root, cfg, *st, log)) {
        status = root.Err() ? 0 : 1;
      } else if (sub == "server" || sub == "worker" || sub == "personal") {
        result = Serve(root, cfg, *st, sub, log, std::move(bound));
      } else if (sub == "migrate") {
        std::string word = args.size() > 1 ? args[1] : "up";
        result = migrations::Run(root, st->DB(), word, std::cerr);
      } else if (sub == "schema") {
        if (auto r = RunSchema(root, cfg.DBDSN, rest, {std::cin, std::cout, std::cerr}); !r) {
          std::cerr << "schema: " << r.error().Message() << "\n";
          status = 1;
        }
      } else if (sub == "bootstrap") {
        result = RunBootstrap(root, cfg, *st, rest, {std::cin, std::cout, std::cerr});
      } else if (sub == "join-token") {
        result = RunJoinToken(root, cfg, *st, rest, {std::cin, std::cout, std::cerr});
      } else {
        usage = true;
      }

      if (status != 0) {
        // Logged where it failed.
      } else if (usage) {
        status = Usage();
      } else if (!result && !(root.Err() && base::Is(result.error(), base::ErrCanceled))) {
        // A step cut short by a stop that was asked for is no failure.
        log.Error().Err(result.error()).Msg("exited with error");
        status = 1;
      } else {
        log.Info().Msg("shutdown complete");
      }
    }
  }
  if (personal && personal->DatabaseLost()) status = 1;
  signals.Restore();
  return Delivered(status);
}

}  // namespace kuv::cmd::kuv
