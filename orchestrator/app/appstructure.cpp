// Changes to how an app keeps its records: the pending migrations tried on
// a throw-away copy, what they would do in sentences for the owner, the
// check that keeps an app from starting while such a change waits, and the
// start that applies a change once it is approved.
#include <openssl/crypto.h>

#include "app/apprunning.h"
#include "app/apps.h"
#include "app/appstructure.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/text.h"
#include "dbserver/dbserver.h"
#include "workshop/build.h"
#include "workshop/pending.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// Tells a change that waits for approval apart from a failure to read the migrations or the
// database, which MayChangeStructure passes on as other errors.
const base::Error ErrStructureWaits =
    base::Error::Sentinel("a change to how the app keeps its records waits for approval");

namespace {

// Bounds one run of the trial. The time spent waiting for another trial of the same app is not
// counted, because the clock starts once the lock is held.
constexpr auto kTrialLimit = std::chrono::seconds(120);

std::string Records(int64_t n) { return n == 1 ? "1 record" : fmt::format("{} records", n); }

}  // namespace

// Turns each effect of a known kind into one sentence, in the order given; an effect of another
// kind adds none. Risky starts false and is only ever switched on, so one effect that loses or
// rewrites values marks the whole change, whatever follows it.
DescribedEffects DescribeEffects(const std::vector<dbserver::Effect>& effects) {
  DescribedEffects out;
  for (const dbserver::Effect& e : effects) {
    const std::string table = base::Quote(e.Table);
    const std::string field = base::Quote(e.Field);
    const std::string_view kind = e.Kind;
    if (kind == dbserver::kAddsTable) {
      out.Sentences.push_back(fmt::format("Add the kind of record {}.", table));
    } else if (kind == dbserver::kAddsField) {
      // Count is how many records get a value and Total how many there are: 3 and 10 read "with a
      // value for 3 of its 10 records". A new field leaves Risky as it was.
      out.Sentences.push_back(e.Count == 0 ? fmt::format("Add the field {} to {}.", field, table)
                                           : fmt::format("Add the field {} to {}, with a value for {} of its {}.",
                                                         field, table, e.Count, Records(e.Total)));
    } else if (kind == dbserver::kChangesField) {
      out.Sentences.push_back(
          fmt::format("Change the field {} of {} from {} to {}, which {} of its {} have a value in.", field, table,
                      e.From, e.To, e.Count, Records(e.Total)));
      // A field no record has a value in can change its type without risk. The "or" keeps a mark
      // set by an earlier effect.
      out.Risky = out.Risky || e.Count > 0;
    } else if (kind == dbserver::kRemovesField) {
      if (e.Count == 0) {
        out.Sentences.push_back(
            fmt::format("Remove the field {} from {}, which no record has a value in.", field, table));
      } else {
        out.Sentences.push_back(fmt::format("Remove the field {} from {}, losing the value {} of its {} have in it.",
                                            field, table, e.Count, Records(e.Total)));
        out.Risky = true;
      }
    } else if (kind == dbserver::kRemovesTable) {
      // For a whole table Count is the number of its records, so a table that goes while empty
      // loses nothing and is not marked.
      if (e.Count == 0) {
        out.Sentences.push_back(fmt::format("Remove the kind of record {}, which has no records.", table));
      } else {
        out.Sentences.push_back(fmt::format("Remove the kind of record {} and its {}.", table, Records(e.Count)));
        out.Risky = true;
      }
    } else if (kind == dbserver::kChangesRecords) {
      if (e.Verb == "INSERT") {
        out.Sentences.push_back(fmt::format("Add {}.", Records(e.Count)));
        // Skips the line that sets Risky, since added records take nothing away from those already
        // there.
        continue;
      }
      // A verb other than these reads as "Replace". The change is marked risky whatever the count,
      // unlike the branches for fields and tables, which ask for more than 0.
      const std::string_view verb = e.Verb == "DELETE" ? "Remove" : e.Verb == "UPDATE" ? "Change" : "Replace";
      out.Sentences.push_back(fmt::format("{} {}.", verb, Records(e.Count)));
      out.Risky = true;
    }
  }
  // Also reached when no effect was of a known kind, so a trial that went through gives the owner
  // at least one sentence.
  if (out.Sentences.empty()) {
    out.Sentences.emplace_back(
        "Change nothing the records hold, or what they are made of (it adds or removes an index, or a rule on them).");
  }
  return out;
}

AppStructure::AppStructure(AppsRuntime& rt) : rt_(rt) {}

// Reads only Effects and Risky of the change, so both must be filled before the call; the title
// and text it returns are what TryStructure then stores in the same change.
std::pair<std::string, std::string> AppStructure::StructurePrompt(const model::Artifact& app,
                                                                  const workshop::StructureChange& change) {
  std::string prompt = "KUV tried it first, keeping nothing. It would:\n";
  for (const std::string& sentence : change.Effects) prompt += fmt::format("\u2022 {}\n", sentence);
  if (change.Risky) {
    auto published = apprunner::ReadPublished(rt_.Root() + "/" + app.Handle);
    // The first test is that the read worked, the second that something is published. A failed
    // read leaves the warning out and does not stop the request.
    if (published && *published) {
      prompt +=
          "\nThe version in use runs on these same records, and may not work with what is removed or changed until "
          "you publish this.";
    }
  }
  return {fmt::format("Change how {} keeps its records", app.Name), std::string(base::TrimSpace(prompt))};
}

// Makes an app's mutex at its first trial and gives the same one from then on, as no entry is ever
// erased. changes_mu_ guards only the lookup: holding it during a trial would block TriedChange
// and the trials of other apps for up to two minutes.
std::shared_ptr<std::mutex> AppStructure::TrialLock(int64_t app_id) {
  std::lock_guard lock(changes_mu_);
  auto& held = trial_locks_[app_id];
  if (!held) held = std::make_shared<std::mutex>();
  return held;
}

// There are two ways to fail. When the trial cannot be run at all, an error comes back and nothing
// is stored. When it runs and the change itself does not go through, the result is a change with
// Failed set, stored like a good one.
Result<std::optional<workshop::StructureChange>> AppStructure::TryStructure(const Context& ctx,
                                                                            const model::Artifact& app) {
  const std::string folder = rt_.Root() + "/" + app.Handle;
  auto pending = workshop::Pending(folder);
  if (!pending) return Fail(pending.error());
  // Returns before the database is started. The outcome of an earlier trial stays stored, so
  // TriedChange may still give it.
  if (pending->empty()) return std::optional<workshop::StructureChange>();
  dbserver::Server* server = rt_.ServerFor(app.Database);
  if (server == nullptr) return Fail(Errorf("{} is not available here", app.Database));
  if (auto up = server->Ensure(ctx); !up) {
    return Fail(Errorf("start the database apps keep their data in: {}", up.error()));
  }
  auto secrets = rt_.OpenSecrets(app);
  if (!secrets) return Fail(secrets.error());
  const std::string account = "app_" + app.Handle;
  dbserver::TrialSpec spec{.Database = account,
                           .Account = account,
                           .Password = secrets->DatabasePassword,
                           .Copy = dbserver::SpareName("trial", std::to_string(app.ID))};
  // The trial needs only the database password, which spec now holds, so the opened secrets are
  // wiped before the slow part. OPENSSL_cleanse is used because a plain memset of memory not read
  // again may be optimised away.
  OPENSSL_cleanse(secrets->DatabasePassword.data(), secrets->DatabasePassword.size());
  OPENSSL_cleanse(secrets->IdentityKey.data(), secrets->IdentityKey.size());
  OPENSSL_cleanse(secrets->PassKey.data(), secrets->PassKey.size());
  // The statements of the migrations go into one list in their order, since a later one may build
  // on what an earlier one made.
  for (const workshop::Migration& m : *pending) {
    for (std::string& statement : workshop::SplitStatements(m.SQL)) spec.Statements.push_back(std::move(statement));
  }

  Result<dbserver::Trial> trial = Fail("the trial did not run");
  {
    // Every trial of one app works on the same copy.
    std::shared_ptr<std::mutex> one = TrialLock(app.ID);
    std::lock_guard alone(*one);
    auto [limited, cancel] = base::WithTimeout(ctx, kTrialLimit);
    trial = server->Try(limited, spec);
    cancel();
  }
  // Stands before the test of the result, so the password is wiped whether the trial worked or
  // not.
  OPENSSL_cleanse(spec.Password.data(), spec.Password.size());
  if (!trial) return Fail(Errorf("try the change to the app's records: {}", trial.error()));

  // Change is the fingerprint of exactly these pending migrations. MayChangeStructure and
  // ApplyStructure work it out again and compare, so an approval stops counting once the
  // migrations differ.
  workshop::StructureChange change{.Change = workshop::Change(*pending), .Failed = trial->Failed};
  // For a change that failed, the effects, title and prompt stay empty and only Failed tells what
  // happened.
  if (change.Failed.empty()) {
    DescribedEffects described = DescribeEffects(trial->Effects);
    change.Effects = std::move(described.Sentences);
    change.Risky = described.Risky;
    std::tie(change.Title, change.Prompt) = StructurePrompt(app, change);
  }
  {
    std::lock_guard lock(changes_mu_);
    // Stores a copy, and must come before the return below, which moves the change away.
    tried_[app.ID] = change;
  }
  return std::optional(std::move(change));
}

std::optional<workshop::StructureChange> AppStructure::TriedChange(int64_t app_id) const {
  std::lock_guard lock(changes_mu_);
  auto it = tried_.find(app_id);
  if (it == tried_.end()) return std::nullopt;
  return it->second;
}

// Lets a start go on in three cases, the cheapest test first: nothing is pending, the approval
// matches what is pending, or the database has no tables yet. Only the last one asks the database,
// so a new app's first migrations need no approval.
Result<> AppStructure::MayChangeStructure(const Context& ctx, const model::Artifact& app, dbserver::Server& server,
                                          const std::string& from, const std::string& approved) {
  const std::string folder = rt_.Root() + "/" + app.Handle;
  auto pending = workshop::PendingIn(folder, (from.empty() ? folder : from) + "/server/migrations");
  if (!pending) return Fail(pending.error());
  if (pending->empty()) return {};
  if (!approved.empty() && approved == workshop::Change(*pending)) return {};
  auto shape = server.Shape(ctx, "app_" + app.Handle);
  if (!shape) return Fail(Errorf("read how the app keeps its records: {}", shape.error()));
  if (shape->empty()) return {};
  return Fail(ErrStructureWaits);
}

// Runs the app only when nothing is pending or the approval fits what is pending now. If A was
// approved and the folder now holds A and B, the fingerprints differ, so the new set is tried and
// comes back as waiting. Each refusal carries the present state of the development build.
apprunner::UpResult AppStructure::ApplyStructure(const Context& ctx, const model::Artifact& app,
                                                 const std::string& approved) {
  auto pending = workshop::Pending(rt_.Root() + "/" + app.Handle);
  if (!pending) return {pending.error(), rt_.Dev().State(app.ID)};
  if (!pending->empty() && workshop::Change(*pending) != approved) {
    auto change = TryStructure(ctx, app);
    if (!change) return {change.error(), rt_.Dev().State(app.ID)};
    // The trial reads the folder again and may find nothing pending by then; an empty change
    // stands in so that the missing value is not read.
    return {workshop::StructureWaiting(*change ? **change : workshop::StructureChange{}), rt_.Dev().State(app.ID)};
  }
  return rt_.Running().RunApp(ctx, app, approved);
}

}  // namespace kuv::app
