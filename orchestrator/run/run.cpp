/*
 * Keeps a run's frames as an append-only log of encoded bytes that many subscriptions read, each
 * at its own position. Writers append under mu_ and publish a frame by storing length_; TryPop
 * then reads it without the lock. A subscription with nothing to take blocks on cv_ or registers a
 * waiter. Appending or ending takes the waiters out under the lock and wakes them after its
 * release. A subscription that falls too far behind is cut off, so writers never wait for it.
 */
#include "run/run.h"

#include <algorithm>
#include <cstring>

namespace kuv::run {
namespace {

// The run's blocks of frame text grow from the first size to the last.
constexpr size_t kFirstBlock = 1024;
constexpr size_t kLastBlock = 64 * 1024;

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Leaves the old run first, while id_ and waiting_ still identify the waiter registered there.
    Unsubscribe();
    run_ = std::move(other.run_);
    segment_ = std::exchange(other.segment_, nullptr);
    id_ = std::exchange(other.id_, -1);
    next_ = other.next_;
    capacity_ = other.capacity_;
    stop_ = other.stop_;
    // Marks the source as left, so its Unsubscribe does nothing to the registration that has moved
    // here.
    left_ = std::exchange(other.left_, true);
    waiting_ = std::exchange(other.waiting_, 0);
  }
  return *this;
}

// With next_ 5 and capacity_ 10, a length of 15 leaves the stop open, while 16 fixes it at 15:
// frames 5 to 14 can still be taken.
int64_t Subscription::StopAt(int64_t length) const {
  // Its whole room behind while the log grew: cut off after what it was owed.
  if (stop_ == kOpen && length > next_ + static_cast<int64_t>(capacity_)) {
    return next_ + static_cast<int64_t>(capacity_);
  }
  return stop_;
}

std::optional<Delivered> Subscription::TryPop() {
  if (!run_) return std::nullopt;
  // Pairs with the release store in AppendLocked: every frame below this length, and the segment
  // links leading to it, are fully written.
  const int64_t length = run_->length_.load(std::memory_order_acquire);
  // Stored, so a cut-off stays put while next_ moves on.
  stop_ = StopAt(length);
  if (next_ >= std::min(length, stop_)) return std::nullopt;
  while (next_ >= segment_->Base + Segment::kSize) segment_ = segment_->Next;
  const KeptFrame& kept = segment_->Frames[static_cast<size_t>(next_ - segment_->Base)];
  const std::string_view bytes(kept.Data, kept.Size);
  Delivered frame{.Index = next_,
                  .Frame = kept.Failed ? chat::EncodedFrame{.Problem = bytes} : chat::EncodedFrame{.Text = bytes},
                  .Final = next_ == run_->final_.load(std::memory_order_relaxed)};
  ++next_;
  return frame;
}

std::optional<Delivered> Subscription::Pop(const base::Context& ctx) {
  for (;;) {
    if (auto frame = TryPop()) return frame;
    if (Ended() || ctx.Done()) return std::nullopt;
    // Block also returns for the end or a cancel, so the loop checks everything again.
    run_->Block(*this, ctx);
  }
}

bool Subscription::Ended() const {
  if (!run_) return true;
  // The run is done before its length is read: that length is final.
  const bool done = run_->done_.load(std::memory_order_acquire);
  const int64_t length = run_->length_.load(std::memory_order_acquire);
  return next_ >= StopAt(length) || (done && next_ >= length);
}

void Subscription::OnReady(Wake ready, Waker* waker) {
  if (run_) {
    run_->Wait(*this, std::move(ready), waker);
    return;
  }
  // Without a run the subscription counts as ended, and that is news: the callback goes out at
  // once.
  Run::Waiters now;
  now.push_back(Run::Waiter{id_, waker, std::move(ready)});
  Run::WakeAll(now);
}

void Subscription::Unsubscribe() {
  if (left_ || !run_) return;
  run_->Leave(*this);
}

std::shared_ptr<Run> Run::New(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id,
                              base::CancelFunc cancel) {
  return std::shared_ptr<Run>(new Run(std::move(uid), session_id, user_id, workspace_id, std::move(cancel)));
}

std::shared_ptr<Run> Run::Copy(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id) {
  auto copy = New(std::move(uid), session_id, user_id, workspace_id, nullptr);
  copy->copy_ = true;
  return copy;
}

Run::Run(std::string uid, int64_t session_id, int64_t user_id, int64_t workspace_id, base::CancelFunc cancel)
    : uid_(std::move(uid)),
      session_id_(session_id),
      user_id_(user_id),
      workspace_id_(workspace_id),
      cancel_(std::move(cancel)) {
  // There is at least one segment from the start; AppendLocked and Subscribe rely on it.
  segments_.push_back(std::make_unique<Segment>());
}

// Copies the bytes into a block and returns where they lie. Growing blocks_ moves only the
// pointers to the blocks, so addresses already handed out stay valid.
KeptFrame Run::Keep(std::string_view bytes, bool failed) {
  char* at;
  if (bytes.size() > kLastBlock / 2) {
    // A large frame gets a block of its own; the current one stays in use.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
    at = blocks_.back().get();
  } else {
    if (bytes.size() > block_free_) {
      next_block_ = next_block_ == 0 ? kFirstBlock : std::min(next_block_ * 2, kLastBlock);
      // If the first frame has 1500 bytes, its block is 1500 rather than 1024, and the next block
      // is 2048.
      const size_t size = std::max(next_block_, bytes.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      block_at_ = blocks_.back().get();
      block_free_ = size;
    }
    at = block_at_;
    block_at_ += bytes.size();
    block_free_ -= bytes.size();
  }
  // An empty text may have a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return KeptFrame{at, static_cast<uint32_t>(bytes.size()), failed};
}

base::Result<void> Run::Write(const chat::Frame& frame) {
  if (done_.load(std::memory_order_acquire)) return {};
  // Encoded once, before the lock, at the index the frame will most likely
  // take (a turn writes one frame at a time); every listener and every
  // replay sends these bytes.
  int64_t index = length_.load(std::memory_order_acquire);
  auto text = chat::EncodeFrame(frame, index);
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return {};
    // Another writer took the index meanwhile. The index is encoded with the frame, so the text
    // must be made again.
    if (const int64_t now = length_.load(std::memory_order_relaxed); now != index) {
      index = now;
      text = chat::EncodeFrame(frame, index);
    }
    // A frame that cannot be encoded still takes its index, with the error message as its bytes,
    // so the log has no gaps.
    woken = AppendLocked(index, text ? std::string_view(*text) : std::string_view(text.error().Message()), !text,
                         frame.Final);
  }
  cv_.notify_all();
  WakeAll(woken);
  return {};
}

// The caller holds mu_, has checked that the run is not done, and passes the current length as
// index.
Run::Waiters Run::AppendLocked(int64_t index, std::string_view bytes, bool failed, bool final) {
  if (index == segments_.back()->Base + Segment::kSize) {
    auto next = std::make_unique<Segment>();
    next->Base = index;
    segments_.back()->Next = next.get();
    segments_.push_back(std::move(next));
  }
  const KeptFrame kept = Keep(bytes, failed);
  segments_.back()->Frames[static_cast<size_t>(index - segments_.back()->Base)] = kept;
  if (final) final_.store(index, std::memory_order_relaxed);
  // Publishes the frame, so it comes after the link, the slot and final_; stored earlier, a reader
  // could see a half-written frame.
  length_.store(index + 1, std::memory_order_release);
  if (copier_) copier_->Kept(*this, index, std::string_view(kept.Data, kept.Size), failed, final);
  if (final) return EndLocked();
  if (waiters_.empty()) return {};
  ++wakes_;
  return std::exchange(waiters_, {});
}

// Only what happens after this call is passed on; frames already in the log are not sent from
// here.
void Run::CopyTo(std::shared_ptr<Copier> copier) {
  std::lock_guard lock(mu_);
  copier_ = std::move(copier);
}

void Run::Put(int64_t index, std::string_view bytes, bool failed, bool final) {
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    // Takes only the next frame in line: at length 5, index 4 is a repeat and 6 would leave a gap,
    // so both are dropped.
    if (done_.load(std::memory_order_relaxed) || index != length_.load(std::memory_order_relaxed)) return;
    woken = AppendLocked(index, bytes, failed, final);
  }
  cv_.notify_all();
  WakeAll(woken);
}

void Run::SetResume(ResumePoint at) {
  std::lock_guard lock(mu_);
  recorded_ = at;
}

// Callers have released mu_, so a callback that registers again does not meet a held lock. Order
// is kept: waiters through A, A, none, A give a batch of two, a direct call and a batch of one.
void Run::WakeAll(Waiters& waiters) {
  // Consecutive waiters of one waker go over in one hand-over.
  std::vector<Wake> batch;
  for (size_t i = 0; i < waiters.size();) {
    Waker* waker = waiters[i].Through;
    if (waker == nullptr) {
      waiters[i++].Ready();
      continue;
    }
    batch.clear();
    for (; i < waiters.size() && waiters[i].Through == waker; ++i) batch.push_back(std::move(waiters[i].Ready));
    waker->Take(batch);
  }
}

Subscription Run::Subscribe(int64_t after) {
  std::lock_guard lock(mu_);
  const int64_t n = length_.load(std::memory_order_relaxed);
  // A listener that has more than the log holds: a copy has not caught up
  // with its run yet, and the listener waits for the frame after its last;
  // this process's own log is the whole truth, and the listener follows
  // from its end.
  const int64_t from = after < n - 1 ? std::max<int64_t>(after + 1, 0) : copy_ ? after + 1 : n;
  // The start may lie past the last segment, so the last one is used and TryPop follows the links
  // once they exist.
  const size_t part = std::min(static_cast<size_t>(from / Segment::kSize), segments_.size() - 1);
  // The backlog is added to the room, so a long replay alone does not cut the listener off.
  return Subscription(shared_from_this(), segments_[part].get(), next_id_++, from,
                      static_cast<size_t>(std::max<int64_t>(n - from, 0)) + kListenerRoom);
}

bool Run::NewsLocked(const Subscription& sub) const {
  const int64_t length = length_.load(std::memory_order_relaxed);
  return sub.next_ < length || sub.next_ >= sub.StopAt(length) || done_.load(std::memory_order_relaxed);
}

void Run::Wait(Subscription& sub, run::Wake ready, Waker* waker) {
  Waiters now;
  {
    std::lock_guard lock(mu_);
    DropWaiterLocked(sub);
    // Checked and registered under one lock, so no frame can slip in between unnoticed.
    if (!NewsLocked(sub)) {
      waiters_.push_back(Waiter{sub.id_, waker, std::move(ready)});
      // If wakes_ is 4 this stores 5. The next hand-out makes wakes_ 5, and DropWaiterLocked, now
      // looking for 6, knows the waiter is gone.
      sub.waiting_ = wakes_ + 1;
      return;
    }
  }
  now.push_back(Waiter{sub.id_, waker, std::move(ready)});
  WakeAll(now);
}

void Run::Block(const Subscription& sub, const base::Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    // Taking mu_ keeps a cancel from falling between the check below and the sleep, where it would
    // be missed.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return NewsLocked(sub) || ctx.Done(); });
}

void Run::Leave(Subscription& sub) {
  std::lock_guard lock(mu_);
  sub.left_ = true;
  // Frames already in the log can still be taken after leaving; later ones cannot.
  sub.stop_ = std::min(sub.StopAt(length_.load(std::memory_order_relaxed)), length_.load(std::memory_order_relaxed));
  DropWaiterLocked(sub);
}

void Run::DropWaiterLocked(const Subscription& sub) {
  // Still registered only when no wake has handed the waiters out since.
  if (sub.waiting_ != wakes_ + 1) return;
  std::erase_if(waiters_, [&](const Waiter& w) { return w.ID == sub.id_; });
}

void Run::Recorded(int64_t before) {
  std::lock_guard lock(mu_);
  // On an empty log the last index is -1.
  recorded_ = ResumePoint{before, length_.load(std::memory_order_relaxed) - 1};
  if (copier_) copier_->Recorded(*this, recorded_);
}

ResumePoint Run::Resume() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

const KeptFrame& Run::KeptLocked(int64_t index) const {
  const Segment& part = *segments_[static_cast<size_t>(index / Segment::kSize)];
  return part.Frames[static_cast<size_t>(index - part.Base)];
}

// A frame that failed or does not decode comes back blank but for its index, so Frames() keeps one
// entry per index.
chat::Frame Run::Decoded(int64_t index) const {
  const KeptFrame& kept = KeptLocked(index);
  if (!kept.Failed) {
    if (auto f = chat::DecodeFrame(std::string_view(kept.Data, kept.Size))) return *f;
  }
  chat::Frame f;
  f.Index = index;
  return f;
}

// Searches from the newest frame below limit: with 10 frames, limit 8 starts at 7 and limit 50 at
// 9. The test runs with mu_ held.
std::optional<chat::Frame> Run::FrameBefore(int64_t limit, const std::function<bool(const chat::Frame&)>& test) const {
  std::lock_guard lock(mu_);
  int64_t start = std::min<int64_t>(length_.load(std::memory_order_relaxed), limit) - 1;
  for (int64_t i = start; i >= 0; --i) {
    chat::Frame f = Decoded(i);
    if (test(f)) return f;
  }
  return std::nullopt;
}

void Run::Cancel() const {
  // A copy has no cancel function, so there this does nothing.
  if (cancel_) cancel_();
}

void Run::End() {
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    woken = EndLocked();
  }
  cv_.notify_all();
  WakeAll(woken);
}

Run::Waiters Run::EndLocked() {
  if (done_.load(std::memory_order_relaxed)) return {};
  // Set after the last length_ store, and no append follows it, so Ended can take the length it
  // reads next as final.
  done_.store(true, std::memory_order_release);
  if (copier_) copier_->Ended(*this);
  ++wakes_;
  return std::exchange(waiters_, {});
}

std::vector<chat::Frame> Run::Frames() const {
  std::lock_guard lock(mu_);
  std::vector<chat::Frame> out;
  const int64_t n = length_.load(std::memory_order_relaxed);
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(Decoded(i));
  return out;
}

}  // namespace kuv::run
