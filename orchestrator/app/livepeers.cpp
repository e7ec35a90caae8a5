#include "app/livepeers.h"

#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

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
// Each try of a push, or of what is said to another process's turn, waits
// this long for the stream to take it, tries enough for half a minute: a
// cluster elects a stream's new leader within seconds, and a process whose
// server died first reconnects to another.
constexpr auto kPushWait = 2s;
constexpr int kPushAttempts = 15;
// How long a copy waits for news before it looks at the run's row, and how
// many looks finding the run settled it takes before the copy ends: frames
// published just before the end may still be on their way.
constexpr auto kCopyQuiet = 1s;
constexpr int kSettledLooks = 2;
// How long a stopping process waits for the stream to take its frames.
constexpr auto kOutboxDrain = 3s;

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
      say_kind_("say:" + mine_),
      log_(std::move(log)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  auto outbox = nats_.OpenOutbox([log = log_](const std::string& subject, const std::string& why) {
    log.Warn().Str("subject", subject).Str("reason", why).Msg("a frame for the other processes was given up");
  });
  if (outbox) {
    outbox_ = std::move(*outbox);
  } else {
    log_.Error().Err(outbox.error()).Msg("the frames of this process's turns are not shared");
  }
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
    const queue::Task task{.ID = NextID(push_kind_), .Kind = push_kind_, .Payload = std::move(*text)};
    if (auto sent = SendUntilTaken(ctx_, subject, task); !sent && !ctx_.Done()) {
      log_.Warn().Err(sent.error()).Msg("share a push with the other processes");
    }
  }
}

std::string LivePeers::NextID(std::string_view kind) { return fmt::format("{}:{}", kind, ++sent_); }

base::Result<> LivePeers::SendUntilTaken(const base::Context& ctx, const std::string& subject,
                                         const queue::Task& task) {
  // A try that timed out may have been stored: the next one, under the
  // same id, is then dropped by the stream.
  for (int attempt = 1;; ++attempt) {
    const auto tried = std::chrono::steady_clock::now();
    auto [wait, release] = base::WithTimeout(ctx, kPushWait);
    auto sent = nats_.Enqueue(wait, subject, task);
    release();
    if (sent) return {};
    if (ctx.Done() || ctx_.Done() || attempt == kPushAttempts) return sent;
    // A stream without a leader refuses at once ("no responders"): the
    // tries are spread over the election rather than spent in a moment.
    if (ctx.WaitFor(tried + kPushWait - std::chrono::steady_clock::now()) || ctx_.Done()) return sent;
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
  if (outbox_) outbox_->Close(kOutboxDrain);
  cancel_();
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Wait();
}

void LivePeers::Publish(const run::Run& run, queue::Task task, bool last) {
  std::shared_lock lock(open_mu_);
  if (stopped_ || !outbox_) return;
  {
    std::lock_guard pieces(pieces_mu_);
    auto at = pieces_.try_emplace(run.UID(), 0).first;
    task.ID = std::to_string(at->second++);
    if (last) pieces_.erase(at);
  }
  // The piece's number alone would be the message id of the same piece of
  // every run, and the stream would drop the pieces of a run that follows
  // another within its duplicate window as repeats: the id names the run.
  // A copy keeps a piece stored twice once, by its number, all the same.
  if (!outbox_->Post(RunSubject(run.UID()), task, fmt::format("{}:{}", run.UID(), task.ID))) {
    log_.Warn().Str("run", run.UID()).Msg("a frame for the other processes was dropped: too many wait");
  }
}

base::Result<> LivePeers::SayTo(const base::Context& ctx, const std::string& owner, int64_t conversation_id,
                                std::string_view text, const std::vector<std::string>& attachments) {
  const base::Json words{{"conversation_id", conversation_id},
                         {"heard", agent::ToJson(agent::Heard{std::string(text), attachments})}};
  auto payload = base::EncodeJson(words);
  if (!payload) return base::Fail(payload.error());
  // Under an id of its own, so that words sent again after a lost answer
  // reach the turn once.
  return SendUntilTaken(ctx, TurnsSubject(owner),
                        queue::Task{.ID = NextID(say_kind_), .Kind = "say", .Payload = *payload});
}

base::Result<> LivePeers::CancelAt(const base::Context& ctx, const std::string& owner, int64_t conversation_id) {
  auto payload = base::EncodeJson(base::Json{{"conversation_id", conversation_id}});
  if (!payload) return base::Fail(payload.error());
  return SendUntilTaken(ctx, TurnsSubject(owner),
                        queue::Task{.ID = NextID(say_kind_), .Kind = "cancel", .Payload = *payload});
}

void LivePeers::Kept(const run::Run& run, int64_t, std::string_view bytes, bool failed, bool final) {
  queue::Task task{.Kind = std::string(failed ? (final ? kFinalProblem : kProblem) : (final ? kFinal : kFrame))};
  // As a JSON text, so that the copy keeps the very bytes this process sends.
  task.Payload = base::EncodeJson(base::Json(std::string(bytes))).value_or("\"\"");
  Publish(run, std::move(task), false);
}

void LivePeers::Recorded(const run::Run& run, run::ResumePoint at) {
  auto text = base::EncodeJson(base::Json{{"before", at.Before}, {"index", at.Index}});
  Publish(run, queue::Task{.Kind = std::string(kRecorded), .Payload = text.value_or("null")}, false);
}

void LivePeers::Ended(const run::Run& run) { Publish(run, queue::Task{.Kind = std::string(kEnd)}, true); }

std::shared_ptr<run::Run> LivePeers::Follow(const model::Run& row) {
  {
    std::shared_lock lock(open_mu_);
    if (stopped_) return nullptr;
  }
  auto copy = run::Run::Copy(row.UID, row.SessionID, row.UserID, row.WorkspaceID);
  auto fill = std::make_shared<Filling>();
  // Each piece goes straight into the copy, on the subscription's thread.
  auto sub = nats_.FollowInto(ctx_, RunSubject(row.UID), [this, copy, fill](queue::Task& task) {
    const bool go_on = Take(*copy, fill->order, std::move(task));
    if (!go_on) copy->End();
    if (fill->heard.fetch_add(1, std::memory_order_release) == 0) {
      {
        std::lock_guard lock(fill->mu);
      }
      fill->first.notify_all();
    }
    return go_on;
  });
  if (!sub) {
    log_.Warn().Str("run", row.UID).Err(sub.error()).Msg("follow a run of another process");
    return nullptr;
  }
  // The run's first word is where its log meets the stored steps: a copy
  // handed out before it would show the conversation without its past.
  // Ended already, the copy says so at once.
  {
    std::unique_lock lock(fill->mu);
    fill->first.wait_for(lock, kCopyQuiet, [&] { return fill->heard.load(std::memory_order_acquire) > 0; });
  }
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.emplace_back([this, copy, fill, sub = std::make_shared<std::unique_ptr<queue::Subscription>>(std::move(*sub)),
                       row] { Watch(copy, *fill, *sub, row); },
                      base::Task::Kind::kLong);
  return copy;
}

bool LivePeers::Take(run::Run& copy, Order& order, queue::Task task) {
  auto number = Number(task.ID);
  if (!number || *number < order.next) return true;  // not a piece, or one kept already
  if (*number > order.next) {
    order.ahead.try_emplace(*number, std::move(task));
    if (order.ahead.size() <= kPiecesAhead) return true;
    log_.Warn().Str("run", copy.UID()).Int("missing", order.next).Msg("a copy of another process's run has a hole");
    return false;
  }
  if (!Apply(copy, order, task)) return false;
  for (auto it = order.ahead.begin(); it != order.ahead.end() && it->first == order.next; it = order.ahead.erase(it)) {
    if (!Apply(copy, order, it->second)) return false;
  }
  return true;
}

bool LivePeers::Apply(run::Run& copy, Order& order, const queue::Task& task) {
  ++order.next;
  const std::string_view kind = task.Kind;
  if (kind == kEnd) return false;
  if (kind == kRecorded) {
    auto at = base::ParseJson(task.Payload);
    if (at && at->is_object()) copy.SetResume(run::ResumePoint{IntOf(*at, "before"), IntOf(*at, "index")});
    return true;
  }
  // A frame whose bytes did not arrive whole still takes its place, as the
  // reason it cannot be shown.
  auto bytes = base::ParseJson(task.Payload);
  const bool whole = bytes && bytes->is_string();
  copy.Put(order.frames++,
           whole ? std::string_view(bytes->get_ref<const std::string&>()) : "the frame did not arrive whole",
           !whole || kind == kProblem || kind == kFinalProblem, kind == kFinal || kind == kFinalProblem);
  return true;
}

void LivePeers::Watch(const std::shared_ptr<run::Run>& copy, const Filling& fill,
                      const std::unique_ptr<queue::Subscription>& sub, const model::Run& row) {
  int settled = 0;
  int64_t heard = fill.heard.load(std::memory_order_acquire);
  while (!copy->Done() && !ctx_.WaitFor(kCopyQuiet)) {
    if (copy->Done() || sub->Tasks().Closed()) break;
    if (const int64_t now = fill.heard.load(std::memory_order_acquire); now != heard) {
      heard = now;
      settled = 0;
      continue;
    }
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
  // The subscription's thread is done with the copy before it ends here.
  if (auto closed = sub->Close(); !closed) log_.Debug().Err(closed.error()).Msg("a live subscription did not close");
  copy->End();
}

}  // namespace kuv::app
