#include "run/run.h"

#include <algorithm>

namespace kuv::run {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Unsubscribe();
    queue_ = std::move(other.queue_);
    run_ = std::move(other.run_);
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

void Subscription::Unsubscribe() {
  int64_t id = std::exchange(id_, -1);
  if (id < 0) return;
  if (auto run = run_.lock()) {
    run->Unsubscribe(id);
  } else if (queue_) {
    queue_->Close();
  }
}

std::shared_ptr<Run> Run::New(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id,
                              base::CancelFunc cancel) {
  return std::shared_ptr<Run>(new Run(std::move(uid), session_id, user_id, workspace_id, std::move(cancel)));
}

Run::Run(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id, base::CancelFunc cancel)
    : uid_(std::move(uid)),
      session_id_(session_id),
      user_id_(user_id),
      workspace_id_(workspace_id),
      cancel_(std::move(cancel)) {}

base::Result<void> Run::Write(const chat::Frame& frame) {
  std::lock_guard lock(mu_);
  if (done_) return {};
  chat::Frame numbered = frame;
  numbered.Index = static_cast<int64_t>(log_.size());
  // Encoded once here; every listener and every replay sends these bytes.
  chat::SharedFrame shared = chat::Share(std::move(numbered));
  log_.push_back(shared);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if (it->second->TryPut(shared)) {
      ++it;
      continue;
    }
    // Fallen a whole queue behind: cut off rather than slow the turn.
    it->second->Close();
    it = subs_.erase(it);
  }
  if (frame.Final) EndLocked();
  return {};
}

Subscription Run::Subscribe(int64_t after) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(log_.size());
  const int64_t from = after < n - 1 ? std::max<int64_t>(after + 1, 0) : n;
  auto queue = std::make_shared<FrameQueue>(static_cast<size_t>(n - from) + kListenerRoom);
  for (int64_t i = from; i < n; ++i) queue->TryPut(log_[static_cast<size_t>(i)]);
  if (done_) {
    queue->Close();
    return Subscription(std::move(queue), {}, -1);
  }
  const int64_t id = next_id_++;
  subs_[id] = queue;
  return Subscription(std::move(queue), weak_from_this(), id);
}

void Run::Unsubscribe(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

void Run::Recorded(int64_t before) {
  std::lock_guard lock(mu_);
  recorded_ = ResumePoint{before, static_cast<int64_t>(log_.size()) - 1};
}

ResumePoint Run::Resume() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::optional<chat::Frame> Run::FrameBefore(int64_t limit, const std::function<bool(const chat::Frame&)>& test) const {
  std::lock_guard lock(mu_);
  int64_t start = std::min<int64_t>(static_cast<int64_t>(log_.size()), limit) - 1;
  for (int64_t i = start; i >= 0; --i) {
    const chat::Frame& f = log_[static_cast<size_t>(i)]->Frame;
    if (test(f)) return f;
  }
  return std::nullopt;
}

void Run::Cancel() const {
  if (cancel_) cancel_();
}

bool Run::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Run::End() {
  std::lock_guard lock(mu_);
  EndLocked();
}

void Run::EndLocked() {
  if (done_) return;
  done_ = true;
  for (auto& [id, queue] : subs_) queue->Close();
  subs_.clear();
}

std::vector<chat::Frame> Run::Frames() const {
  std::lock_guard lock(mu_);
  std::vector<chat::Frame> out;
  out.reserve(log_.size());
  for (const auto& f : log_) out.push_back(f->Frame);
  return out;
}

}  // namespace kuv::run
