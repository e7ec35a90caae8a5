#include "app/livepeers.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "app/hub.h"
#include "app/said.h"
#include "base/jsonenc.h"
#include "model/conversation.h"
#include "queue/natsqueue.h"
#include "run/manager.h"

namespace kuv::app {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHubSubject = "live.hub";
// Each try of a push waits this long for the stream to take it, a few tries
// in all: a cluster elects a stream's new leader within seconds.
constexpr auto kPushWait = 2s;
constexpr int kPushAttempts = 5;
// How long a copy waits for news before it looks at the run's row, and how
// many looks finding the run settled it takes before the copy ends: frames
// published just before the end may still be on their way.
constexpr auto kCopyQuiet = 1s;
constexpr int kSettledLooks = 2;

// What a task of a run's subject is: a frame (its encoding, or the reason it
// could not be encoded), the final one, a mark of the stored steps, or the
// end of a run that ended without a final frame.
constexpr std::string_view kFrame = "frame";
constexpr std::string_view kFinal = "final";
constexpr std::string_view kProblem = "problem";
constexpr std::string_view kFinalProblem = "final-problem";
constexpr std::string_view kRecorded = "recorded";
constexpr std::string_view kEnd = "end";

// What is said to a process's turns, and their stopping.
std::string TurnsSubject(std::string_view lease) { return "live.turns." + std::string(lease); }

std::optional<int64_t> Number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

int64_t IntOf(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string RunSubject(std::string_view run_uid) { return "live.run." + std::string(run_uid); }

LivePeers::LivePeers(queue::NATS& nats, StillRunning running, std::string mine, logging::Logger log)
    : nats_(nats),
      running_(std::move(running)),
      mine_(std::move(mine)),
      push_kind_("push:" + mine_),
      log_(std::move(log)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

LivePeers::~LivePeers() { Stop(); }

base::Result<> LivePeers::Start(const base::Context& ctx, LiveHub& hub, Said& said, run::Manager& runs) {
  auto pushes = nats_.Broadcast(ctx, kHubSubject);
  if (!pushes) return base::Fail(base::Errorf("follow the hub of the other processes: {}", pushes.error()));
  auto words = nats_.Broadcast(ctx, TurnsSubject(mine_));
  if (!words) return base::Fail(base::Errorf("take what is said to this process's turns: {}", words.error()));
  hub_ = &hub;
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(
      [this, sub = std::shared_ptr<queue::Subscription>(std::move(*pushes))] {
        Read(*sub, [this](queue::Task& task) {
          // Every process reads the subject, this one too: its own pushes
          // reached its sockets already.
          if (task.Kind == push_kind_) return;
          auto push = base::ParseJson(task.Payload);
          if (push) hub_->Deliver(*push);
        });
      },
      base::Task::Kind::kLong);
  tasks_.emplace_back(
      [this, &said, &runs, sub = std::shared_ptr<queue::Subscription>(std::move(*words))] {
        Read(*sub, [this, &said, &runs](queue::Task& task) {
          auto said_to = base::ParseJson(task.Payload);
          if (!said_to || !said_to->is_object()) return;
          if (task.Kind == "cancel") {
            runs.Cancel(IntOf(*said_to, "conversation_id"));
            return;
          }
          agent::Heard heard;
          if (auto r = agent::FromJson(said_to->value("heard", base::Json()), heard); !r) return;
          const int64_t conv = IntOf(*said_to, "conversation_id");
          if (auto r = said.Add(ctx_, conv, heard.Text, heard.Attachments); !r) {
            log_.Error().Int("session_id", conv).Err(r.error()).Msg("keep what was said on another server");
          }
        });
      },
      base::Task::Kind::kLong);
  tasks_.emplace_back([this] { SendPushes(); }, base::Task::Kind::kLong);
  hub.ShareWith([this](const base::Json& push) {
    auto text = base::EncodeJson(push);
    if (!text) return;
    if (!pushes_.TrySend(std::move(*text)))
      log_.Warn().Msg("a push for the other processes was dropped: too many wait");
  });
  return {};
}

void LivePeers::SendPushes() {
  const std::string subject(kHubSubject);
  while (auto text = pushes_.Recv(ctx_)) {
    // No message id: the stream would take two equal pushes for one.
    const queue::Task task{.Kind = push_kind_, .Payload = std::move(*text)};
    for (int attempt = 1;; ++attempt) {
      auto [wait, release] = base::WithTimeout(ctx_, kPushWait);
      auto sent = nats_.Enqueue(wait, subject, task);
      release();
      if (sent || ctx_.Done()) break;
      if (attempt == kPushAttempts) {
        log_.Warn().Err(sent.error()).Msg("share a push with the other processes");
        break;
      }
    }
  }
}

void LivePeers::Read(queue::Subscription& sub, const std::function<void(queue::Task&)>& take) {
  while (auto task = sub.Tasks().Recv(ctx_)) take(*task);
  if (auto closed = sub.Close(); !closed) log_.Debug().Err(closed.error()).Msg("a live subscription did not close");
}

void LivePeers::Stop() {
  {
    std::unique_lock lock(open_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (hub_ != nullptr) hub_->ShareWith(nullptr);
  pushes_.Close();
  cancel_();
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Wait();
}

void LivePeers::Publish(const std::string& subject, const queue::Task& task) {
  std::shared_lock lock(open_mu_);
  if (stopped_) return;
  if (auto r = nats_.Publish(subject, task); !r) {
    log_.Warn().Str("subject", subject).Err(r.error()).Msg("share with the other processes");
  }
}

base::Result<> LivePeers::SayTo(const base::Context& ctx, const std::string& owner, int64_t conversation_id,
                                std::string_view text, const std::vector<std::string>& attachments) {
  const base::Json words{{"conversation_id", conversation_id},
                         {"heard", agent::ToJson(agent::Heard{std::string(text), attachments})}};
  auto payload = base::EncodeJson(words);
  if (!payload) return base::Fail(payload.error());
  return nats_.Enqueue(ctx, TurnsSubject(owner), queue::Task{.Kind = "say", .Payload = *payload});
}

base::Result<> LivePeers::CancelAt(const base::Context& ctx, const std::string& owner, int64_t conversation_id) {
  auto payload = base::EncodeJson(base::Json{{"conversation_id", conversation_id}});
  if (!payload) return base::Fail(payload.error());
  return nats_.Enqueue(ctx, TurnsSubject(owner), queue::Task{.Kind = "cancel", .Payload = *payload});
}

void LivePeers::Kept(const run::Run& run, int64_t index, std::string_view bytes, bool failed, bool final) {
  queue::Task task{.ID = std::to_string(index),
                   .Kind = std::string(failed ? (final ? kFinalProblem : kProblem) : (final ? kFinal : kFrame))};
  // As a JSON text, so that the copy keeps the very bytes this process sends.
  task.Payload = base::EncodeJson(base::Json(std::string(bytes))).value_or("\"\"");
  Publish(RunSubject(run.UID()), task);
}

void LivePeers::Recorded(const run::Run& run, run::ResumePoint at) {
  auto text = base::EncodeJson(base::Json{{"before", at.Before}, {"index", at.Index}});
  if (!text) return;
  Publish(RunSubject(run.UID()), queue::Task{.Kind = std::string(kRecorded), .Payload = *text});
}

void LivePeers::Ended(const run::Run& run) { Publish(RunSubject(run.UID()), queue::Task{.Kind = std::string(kEnd)}); }

std::shared_ptr<run::Run> LivePeers::Follow(const model::Run& row) {
  {
    std::shared_lock lock(open_mu_);
    if (stopped_) return nullptr;
  }
  auto sub = nats_.Follow(ctx_, RunSubject(row.UID));
  if (!sub) {
    log_.Warn().Str("run", row.UID).Err(sub.error()).Msg("follow a run of another process");
    return nullptr;
  }
  auto copy = run::Run::Copy(row.UID, row.SessionID, row.UserID, row.WorkspaceID);
  // The run's first word is where its log meets the stored steps: a copy
  // handed out before it would show the conversation without its past.
  auto [first_ctx, release] = base::WithTimeout(ctx_, kCopyQuiet);
  auto first = (*sub)->Tasks().Recv(first_ctx);
  release();
  if (first) Apply(*copy, *first);
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.emplace_back([this, copy, sub = std::make_shared<std::unique_ptr<queue::Subscription>>(std::move(*sub)),
                       row] { Fill(copy, *sub, row); },
                      base::Task::Kind::kLong);
  return copy;
}

bool LivePeers::Apply(run::Run& copy, const queue::Task& task) {
  const std::string_view kind = task.Kind;
  if (kind == kEnd) return false;
  if (kind == kRecorded) {
    auto at = base::ParseJson(task.Payload);
    if (at && at->is_object()) copy.SetResume(run::ResumePoint{IntOf(*at, "before"), IntOf(*at, "index")});
    return true;
  }
  auto index = Number(task.ID);
  if (!index) return true;
  auto bytes = base::ParseJson(task.Payload);
  if (!bytes || !bytes->is_string()) return true;
  copy.Put(*index, bytes->get_ref<const std::string&>(), kind == kProblem || kind == kFinalProblem,
           kind == kFinal || kind == kFinalProblem);
  return true;
}

void LivePeers::Fill(const std::shared_ptr<run::Run>& copy, const std::unique_ptr<queue::Subscription>& sub,
                     const model::Run& row) {
  int settled = 0;
  while (!copy->Done() && !ctx_.Done()) {
    auto [wait, release] = base::WithTimeout(ctx_, kCopyQuiet);
    auto task = sub->Tasks().Recv(wait);
    release();
    if (task) {
      settled = 0;
      if (!Apply(*copy, *task)) break;
      continue;
    }
    if (sub->Tasks().Closed() || ctx_.Done()) break;
    // Quiet: the run may have ended where its end did not reach the server
    // (its process died).
    auto [look, done] = base::WithTimeout(ctx_, 5s);
    const bool running = running_(look, row);
    done();
    if (!running) {
      if (++settled >= kSettledLooks) break;
    } else {
      settled = 0;
    }
  }
  copy->End();
  if (auto closed = sub->Close(); !closed) log_.Debug().Err(closed.error()).Msg("a live subscription did not close");
}

}  // namespace kuv::app
