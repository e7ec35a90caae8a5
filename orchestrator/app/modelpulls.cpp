// Model downloads: the machine downloads, the server starts the download and
// follows it with a stored "model.pull" job until it ends, so that every
// download's outcome is logged even when nobody watches and across restarts.
// The job only watches: it never starts, resumes or cancels a download.
#include "app/fleet.h"
#include "app/seams.h"
#include "base/channel.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "inference/node.h"
#include "model/conversation.h"
#include "queue/queue.h"
#include "queue/task.h"
#include "store/errors/errors.h"
#include "store/jobs.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// The kind is stored with the job; the subject is where the broker signal for it is sent.
constexpr std::string_view kModelPullKind = "model.pull";
constexpr std::string_view kModelPullSubject = "jobs.default.model.pull";
constexpr auto kPullPollEvery = std::chrono::seconds(2);
// Measured from the last answer, so at one question every two seconds about 150 in a row may go
// unanswered.
constexpr auto kPullSilenceLimit = std::chrono::seconds(300);

// Its fields are read from the keys node_id, pull_id and repo that StartModelPull writes, so both
// sides must change together.
struct ModelPullPayload {
  int64_t NodeID = 0;
  std::string PullID;
  std::string Repo;
};

}  // namespace

// An error that carries no refusal from the node, such as a lost connection, is not "gone", and
// the watcher keeps asking.
bool IsGone(const base::Error& err) {
  auto refusal = inference::RefusalOf(err);
  return refusal && refusal->NotFound();
}

// Starts the download first, then stores the job that watches it, then signals the broker. If
// storing or signalling fails, that is only logged and the pull is still returned, since the
// download is already running.
Result<inference::Pull> InferenceMachines::StartModelPull(const Context& ctx, int64_t workspace_id, int64_t machine_id,
                                                          std::string_view repo, std::string_view revision,
                                                          std::string_view file) {
  auto node = Node(ctx, machine_id);
  if (!node) return Fail(node.error());
  auto pull = node->StartPull(ctx, repo, revision, file);
  if (!pull) return Fail(pull.error());
  // From here on the download runs on the machine whatever happens next.
  std::string payload;
  try {
    payload = base::Json{{"node_id", machine_id}, {"pull_id", pull->ID}, {"repo", pull->Repo}}.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("encode the download job: {}", e.what()));
  }
  model::Job job;
  job.WorkspaceID = workspace_id;
  job.Kind = kModelPullKind;
  job.Subject = kModelPullSubject;
  job.Payload = payload;
  job.MaxAttempts = 3;
  if (auto r = jobs_.Enqueue(ctx, job); !r) {
    log_.Error()
        .Err(r.error())
        .Str("pull", pull->ID)
        .Int("machine", machine_id)
        .Msg("download started with nothing watching it");
    return pull;
  }
  if (queue_) {
    // Built after the job is stored, because the task needs the ID that Enqueue gives it.
    const queue::Task task{
        .ID = job.ID, .Kind = job.Kind, .WorkspaceID = job.WorkspaceID, .Payload = job.Payload, .Attempt = 0};
    // A lost signal is only a warning: the job is already stored and does not depend on it.
    if (auto r = queue_->Enqueue(ctx, kModelPullSubject, task); !r) {
      log_.Warn().Err(r.error()).Str("job", job.ID).Msg("download job signal not sent");
    }
  } else {
    log_.Info().Str("job", job.ID).Msg("no broker: the download job waits for the next scan");
  }
  fleet_events_.Info()
      .Str("pull", pull->ID)
      .Str("repo", pull->Repo)
      .Int("machine", machine_id)
      .Int("bytes", pull->BytesTotal)
      .Msg("model download started");
  return pull;
}

// Returning success ends the job, also when there is nothing left to watch; returning an error
// leaves it to be tried again within MaxAttempts.
Result<> InferenceMachines::RunModelPullJob(const Context& ctx, const model::Job& job) {
  ModelPullPayload p;
  try {
    auto parsed = base::ParseJson(job.Payload);
    // Thrown so that text that is not JSON and a missing field end in the same handler below.
    if (!parsed) throw std::invalid_argument("the payload is not JSON");
    const base::Json& j = *parsed;
    p.NodeID = j.at("node_id").get<int64_t>();
    p.PullID = j.at("pull_id").get<std::string>();
    p.Repo = j.value("repo", "");
  } catch (const std::exception& e) {
    // A broken payload is not tried again.
    log_.Error().Str("error", e.what()).Str("job", job.ID).Msg("unreadable download job");
    return {};
  }
  auto node = Node(ctx, p.NodeID);
  if (!node) {
    // The machine's record is gone, so another attempt could not find it either.
    if (base::Is(node.error(), store::ErrNotFound)) return {};
    return Fail(Errorf("reach the machine: {}", node.error()));
  }

  // Ticks that pass while a slow question is under way collapse into one.
  base::Channel<bool> ticks(1);
  // The callback uses ticks, which is declared first and so outlives the ticker.
  base::Ticker ticker(kPullPollEvery, [&ticks] {
    // A full channel already holds a tick, which is all the loop needs.
    ticks.TrySend(true);
    return true;
  });
  auto last_answer = WallClock->Now();
  // Asks before waiting for a tick, so a download that has already ended is settled at once.
  for (;;) {
    auto pull = node->Pull(ctx, p.PullID);
    if (pull) {
      last_answer = WallClock->Now();
      if (pull->Finished()) return SettleModelPull(ctx, *node, *pull);
    } else if (IsGone(pull.error())) {
      log_.Info().Str("pull", p.PullID).Str("job", job.ID).Msg("the node no longer has this download");
      return {};
    } else if (auto err = ctx.Err()) {
      // Checked before the silence limit, so that a stopped job is not reported as a node that
      // went quiet.
      return Fail(*err);
    } else if (WallClock->Now() - last_answer > kPullSilenceLimit) {
      return Fail(Errorf("the node stopped answering about {}: {}", p.Repo, pull.error()));
    } else {
      log_.Debug().Err(pull.error()).Str("pull", p.PullID).Msg("the node did not answer");
    }
    // Waits for the next tick, or gives up when the context ends.
    if (!ticks.Recv(ctx)) return Fail(ctx.Err().value_or(base::ErrCanceled));
  }
}

// Only "ready" counts as arrived. Other final states are logged and still return success, since
// watching again would not change them.
Result<> InferenceMachines::SettleModelPull(const Context& ctx, const inference::Node& node,
                                            const inference::Pull& pull) {
  if (pull.State == "ready") {
    auto arrived = node.Model(ctx, pull.ModelUID);
    // Failing here lets a later attempt ask again and log the arrival with the model's handle.
    if (!arrived) return Fail(Errorf("read the model that arrived: {}", arrived.error()));
    fleet_events_.Info()
        .Str("pull", pull.ID)
        .Str("repo", pull.Repo)
        .Str("model", arrived->Handle)
        .Msg("model download ready");
    return {};
  }
  log_.Warn()
      .Str("pull", pull.ID)
      .Str("repo", pull.Repo)
      .Str("state", pull.State)
      .Str("reason", pull.Error)
      .Msg("model download did not finish");
  return {};
}

}  // namespace kuv::app
