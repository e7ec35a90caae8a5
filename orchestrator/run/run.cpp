#include "run/run.h"

#include <algorithm>
#include <cstring>

namespace kuv::run {
namespace {

// How many frames a listener takes from the log in one look.
constexpr int64_t kBatch = 32;
// The run's blocks of frame text grow from the first size to the last.
constexpr size_t kFirstBlock = 1024;
constexpr size_t kLastBlock = 64 * 1024;

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Unsubscribe();
    run_ = std::move(other.run_);
    id_ = std::exchange(other.id_, -1);
    next_ = other.next_;
    capacity_ = other.capacity_;
    stop_ = other.stop_;
    left_ = std::exchange(other.left_, true);
    waiting_ = std::exchange(other.waiting_, 0);
    batch_ = std::move(other.batch_);
    taken_ = std::exchange(other.taken_, 0);
  }
  return *this;
}

std::optional<Delivered> Subscription::TryPop() {
  if (taken_ == batch_.size()) {
    if (!run_) return std::nullopt;
    batch_.clear();
    taken_ = 0;
    run_->Take(*this);
    if (batch_.empty()) return std::nullopt;
  }
  const Delivered& frame = batch_[taken_++];
  next_ = frame.Index + 1;
  return frame;
}

std::optional<Delivered> Subscription::Pop(const base::Context& ctx) {
  for (;;) {
    if (auto frame = TryPop()) return frame;
    if (Ended() || ctx.Done()) return std::nullopt;
    run_->Block(*this, ctx);
  }
}

bool Subscription::Ended() const {
  if (taken_ < batch_.size()) return false;
  return !run_ || run_->EndedFor(*this);
}

void Subscription::OnReady(std::move_only_function<void()> ready) {
  if (!run_) {
    ready();
    return;
  }
  run_->Wait(*this, std::move(ready));
}

void Subscription::Unsubscribe() {
  if (left_ || !run_) return;
  run_->Leave(*this);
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

Run::Kept Run::Keep(std::string_view bytes, bool failed) {
  char* at;
  if (bytes.size() > kLastBlock / 2) {
    // A large frame gets a block of its own; the current one stays in use.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
    at = blocks_.back().get();
  } else {
    if (bytes.size() > block_free_) {
      next_block_ = next_block_ == 0 ? kFirstBlock : std::min(next_block_ * 2, kLastBlock);
      const size_t size = std::max(next_block_, bytes.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      block_at_ = blocks_.back().get();
      block_free_ = size;
    }
    at = block_at_;
    block_at_ += bytes.size();
    block_free_ -= bytes.size();
  }
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return Kept{at, static_cast<uint32_t>(bytes.size()), failed};
}

base::Result<void> Run::Write(const chat::Frame& frame) {
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    if (done_) return {};
    const int64_t index = static_cast<int64_t>(log_.size());
    // Encoded once here; every listener and every replay sends these bytes.
    auto text = chat::EncodeFrame(frame, index);
    log_.push_back(text ? Keep(*text, false) : Keep(text.error().Message(), true));
    if (frame.Final) {
      final_ = index;
      woken = EndLocked();
    } else if (!waiters_.empty()) {
      woken = std::exchange(waiters_, {});
      ++wakes_;
    }
  }
  cv_.notify_all();
  Wake(woken);
  return {};
}

void Run::Wake(Waiters& waiters) {
  for (auto& [id, ready] : waiters) ready();
}

Subscription Run::Subscribe(int64_t after) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(log_.size());
  const int64_t from = after < n - 1 ? std::max<int64_t>(after + 1, 0) : n;
  return Subscription(shared_from_this(), next_id_++, from, static_cast<size_t>(n - from) + kListenerRoom);
}

void Run::Take(Subscription& sub) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(log_.size());
  // A whole queue behind when the log grew: cut off after what it was owed.
  if (sub.stop_ == Subscription::kOpen && n > sub.next_ + static_cast<int64_t>(sub.capacity_)) {
    sub.stop_ = sub.next_ + static_cast<int64_t>(sub.capacity_);
  }
  const int64_t end = std::min({n, sub.stop_, sub.next_ + kBatch});
  for (int64_t i = sub.next_; i < end; ++i) {
    const Kept& kept = log_[static_cast<size_t>(i)];
    const std::string_view bytes(kept.Data, kept.Size);
    sub.batch_.push_back(
        Delivered{.Index = i,
                  .Frame = kept.Failed ? chat::EncodedFrame{.Problem = bytes} : chat::EncodedFrame{.Text = bytes},
                  .Final = i == final_});
  }
}

bool Run::EndedFor(const Subscription& sub) const {
  std::lock_guard lock(mu_);
  return sub.next_ >= sub.stop_ || (done_ && sub.next_ >= static_cast<int64_t>(log_.size()));
}

bool Run::NewsFor(const Subscription& sub) const {
  return sub.next_ < static_cast<int64_t>(log_.size()) || sub.next_ >= sub.stop_ || done_;
}

void Run::Wait(Subscription& sub, std::move_only_function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    DropWaiter(sub);
    if (!NewsFor(sub)) {
      waiters_.emplace_back(sub.id_, std::move(ready));
      sub.waiting_ = wakes_ + 1;
      return;
    }
  }
  ready();
}

void Run::Block(const Subscription& sub, const base::Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return NewsFor(sub) || ctx.Done(); });
}

void Run::Leave(Subscription& sub) {
  std::lock_guard lock(mu_);
  sub.left_ = true;
  sub.stop_ = std::min(sub.stop_, static_cast<int64_t>(log_.size()));
  DropWaiter(sub);
}

void Run::DropWaiter(const Subscription& sub) {
  // Still registered only when no wake has handed the waiters out since.
  if (sub.waiting_ != wakes_ + 1) return;
  std::erase_if(waiters_, [&](const auto& w) { return w.first == sub.id_; });
}

void Run::Recorded(int64_t before) {
  std::lock_guard lock(mu_);
  recorded_ = ResumePoint{before, static_cast<int64_t>(log_.size()) - 1};
}

ResumePoint Run::Resume() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

chat::Frame Run::Decoded(int64_t index) const {
  const Kept& kept = log_[static_cast<size_t>(index)];
  if (!kept.Failed) {
    if (auto f = chat::DecodeFrame(std::string_view(kept.Data, kept.Size))) return *f;
  }
  chat::Frame f;
  f.Index = index;
  return f;
}

std::optional<chat::Frame> Run::FrameBefore(int64_t limit, const std::function<bool(const chat::Frame&)>& test) const {
  std::lock_guard lock(mu_);
  int64_t start = std::min<int64_t>(static_cast<int64_t>(log_.size()), limit) - 1;
  for (int64_t i = start; i >= 0; --i) {
    chat::Frame f = Decoded(i);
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
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    woken = EndLocked();
  }
  cv_.notify_all();
  Wake(woken);
}

Run::Waiters Run::EndLocked() {
  if (done_) return {};
  done_ = true;
  ++wakes_;
  return std::exchange(waiters_, {});
}

std::vector<chat::Frame> Run::Frames() const {
  std::lock_guard lock(mu_);
  std::vector<chat::Frame> out;
  out.reserve(log_.size());
  for (int64_t i = 0; i < static_cast<int64_t>(log_.size()); ++i) out.push_back(Decoded(i));
  return out;
}

}  // namespace kuv::run
