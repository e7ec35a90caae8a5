/*
 * Holds what the app operations share and ends it in a fixed order. The constructor takes over the
 * runners, database servers and templates and hands services a reference to the runtime, through
 * which they reach one another. Work given to InBackground is counted and runs on one context;
 * Stop cancels that context and waits, then ends the app processes and last the database servers.
 * Secrets leave as one sealed JSON text and are opened again only on request. ChangingApps keeps
 * its marks under a lock of its own.
 */
#include "app/apps.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <utility>

#include <openssl/crypto.h>

#include "app/appactions.h"
#include "app/appchats.h"
#include "app/appconsole.h"
#include "app/appcopies.h"
#include "app/appdoor.h"
#include "app/appmaking.h"
#include "app/appplans.h"
#include "app/apprunning.h"
#include "app/appstructure.h"
#include "app/apptoolbox.h"
#include "app/appversions.h"
#include "app/appworkshop.h"
#include "app/seams.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "config/config.h"
#include "crypto/keyring.h"
#include "dbserver/dbserver.h"
#include "model/conversation.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/identity.h"
#include "workshop/passes.h"
#include "workshop/project.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrAppsUnavailable = base::Error::Sentinel("apps are not available here");
const base::Error ErrEarlierVersion = base::Error::Sentinel("the app was made by an earlier version");
const base::Error ErrBuildOnly = base::Error::Sentinel("the app came with its build and not its source");
const base::Error ErrNotPublished = base::Error::Sentinel("this app has not been published yet");

// Members are initialised in the order the header declares them, so the services are made before
// the root, catalog and runners. Their constructors may keep the reference to the runtime but must
// not call it yet.
AppsRuntime::AppsRuntime(const AppsDeps& deps, AppsParts parts)
    : config_(deps.Config),
      keyring_(deps.Keyring),
      making_(std::make_unique<AppMaking>(*this, deps)),
      running_(std::make_unique<AppRunning>(*this, deps)),
      structure_(std::make_unique<AppStructure>(*this)),
      chats_(std::make_unique<AppChats>(*this, deps)),
      actions_(std::make_unique<AppActions>()),
      door_(std::make_unique<AppDoor>(*this, deps)),
      toolbox_(std::make_unique<AppToolbox>(*this, deps)),
      console_(std::make_unique<AppConsole>(*this, deps)),
      plans_(std::make_unique<AppPlans>(*this, deps)),
      publishing_(std::make_unique<AppPublishing>(*this, deps)),
      copies_(std::make_unique<AppCopies>(*this, deps)),
      turn_tools_(std::make_unique<AppTurnTools>(*this, deps)),
      root_(deps.Config.AppsDir),
      catalog_(std::move(parts.Catalog)),
      unusable_(std::move(parts.Unusable)),
      toolchain_(std::move(parts.Toolchain)),
      dev_(std::move(parts.Dev)),
      published_(std::move(parts.Published)),
      checks_(std::move(parts.Checks)),
      servers_(std::move(parts.Servers)),
      builder_(std::move(parts.Builder)),
      callback_fd_(parts.CallbackFD),
      callback_port_(parts.CallbackPort) {
  std::tie(ctx_, cancel_) = base::WithCancel(Context::Background());
}

AppsRuntime::~AppsRuntime() {
  Stop();
  // Still set only when nobody took the listener; once taken, closing it is the taker's task.
  if (callback_fd_ >= 0) ::close(callback_fd_);
}

void AppsRuntime::Stop() {
  {
    // Setting the flag under the lock InBackground takes means that work is either counted before
    // the wait below or turned away. A second call returns at once.
    std::lock_guard lock(tasks_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cancel_();
  // Waited for without the lock, since running work may itself call InBackground and would block
  // on it.
  work_->Wait();
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.clear();
  }
  // Processes end before the servers that keep their data.
  dev_->StopAll();
  published_->StopAll();
  checks_->StopAll();
  for (auto& [key, server] : servers_) server->Stop();
}

Result<> AppsRuntime::Usable() const {
  if (!unusable_.empty()) return Fail(ErrAppsUnavailable);
  return {};
}

std::string AppsRuntime::SampleDir() const {
  if (!unusable_.empty() || !catalog_) return {};
  return catalog_->Sample;
}

dbserver::Server* AppsRuntime::ServerFor(std::string_view engine) const {
  // The map's transparent comparison finds a string_view without building a string.
  auto it = servers_.find(engine);
  return it == servers_.end() ? nullptr : it->second.get();
}

int AppsRuntime::TakeCallbackListener() { return std::exchange(callback_fd_, -1); }

int AppsRuntime::MainPort() const {
  const std::string& addr = config_.HTTPAddr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string_view port = std::string_view(addr).substr(colon + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Requires the whole rest to be a number: 8080x gives 0, as do -1, 70000 and an empty port.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || n < 0 || n > 65535) return 0;
  return n;
}

std::string AppsRuntime::KuvURL() const { return fmt::format("http://127.0.0.1:{}", KuvPort()); }

void AppsRuntime::InBackground(std::function<void(const Context&)> work) {
  std::lock_guard lock(tasks_mu_);
  // Once stopped, nothing waits for the work any more: it would outlive the
  // runtime it works on.
  if (stopped_) return;
  // Counted before the task exists, so Stop waits even for work that has not begun.
  work_->Add();
  // Finished tasks are dropped at each call, which keeps the list from growing with every piece of
  // work.
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.emplace_back(
      [this, work = std::move(work)] {
        // Work has to heed this context, because Stop cancels it and then waits for the work to
        // return.
        work(ctx_);
        work_->Done();
      },
      base::Task::Kind::kLong);
}

// ---- Secrets ----------------------------------------------------------------

Result<std::string> AppsRuntime::SealSecrets(const AppSecrets& secrets) const {
  // The keys are raw bytes, which JSON text cannot hold as they are, hence base64; the password is
  // stored as it stands.
  base::Json j{{"database_password", secrets.DatabasePassword},
               {"identity_key", base::Base64Encode(secrets.IdentityKey)},
               {"pass_key", base::Base64Encode(secrets.PassKey)}};
  std::string text = j.dump();
  auto sealed = keyring_.Seal(text);
  // The plain text is wiped whether or not sealing worked.
  OPENSSL_cleanse(text.data(), text.size());
  return sealed;
}

Result<AppSecrets> AppsRuntime::OpenSecrets(const model::Artifact& app) const {
  auto opened = keyring_.Open(app.SecretsEnc);
  if (!opened) return Fail(Errorf("open the app's secrets: {}", opened.error()));
  std::string& text = *opened;
  // Starts as a failure that only a complete read replaces, so all paths after opening reach the
  // wipe at the end.
  Result<AppSecrets> out = Fail("read the app's secrets: not an object of three texts");
  auto j = base::ParseJsonValue(text);
  // The object check comes first because value() throws on anything else; a missing key yields
  // null, which is no string.
  if (j.is_object() && j.value("database_password", base::Json()).is_string() &&
      j.value("identity_key", base::Json()).is_string() && j.value("pass_key", base::Json()).is_string()) {
    auto identity = base::Base64Decode(j["identity_key"].get<std::string>());
    auto pass = base::Base64Decode(j["pass_key"].get<std::string>());
    if (identity && pass) {
      // Key lengths are not checked here; LaunchIn does that before using them.
      out = AppSecrets{j["database_password"].get<std::string>(), std::move(*identity), std::move(*pass)};
    } else {
      out = Fail("read the app's secrets: a key is not base64");
    }
  }
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

void Undone(logging::Logger& log, const base::Result<>& undone, std::string_view what, std::string_view handle) {
  if (undone) return;
  log.Warn()
      .Err(undone.error())
      .Str("app", handle)
      .Str("left", what)
      .Msg("an undo step of a failed app operation left something behind");
}

bool ChangingApps::Take(int64_t app_id) {
  std::lock_guard lock(mu_);
  // The insert tests and sets in one step: of two tasks taking app 7, one gets true and the other
  // false until Give(7).
  return ids_.insert(app_id).second;
}

// The answer may be outdated as soon as it returns; claiming an app takes Take.
bool ChangingApps::Held(int64_t app_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(app_id);
}

void ChangingApps::Give(int64_t app_id) {
  std::lock_guard lock(mu_);
  // Erases the mark whoever set it, so a caller whose Take returned false must not call this.
  ids_.erase(app_id);
}

}  // namespace kuv::app
