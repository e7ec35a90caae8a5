/*
 * Keeps the table of browser pages per conversation and decides which page may be used, opened or
 * closed. A caller reserves a slot, opens the page, then registers it or gives the slot back;
 * running actions hold a page through a lease that marks it busy. A page taken out of the table
 * counts as closing until ClosePage settles it, and a close that fails becomes a leftover that is
 * retried once a connection is available. Slots, pages, closings and leftovers all count toward
 * the limit. One mutex guards the tables, and it is released before calls to the browser, which
 * can take seconds.
 */
#include "shared/browser/live.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace kuv::desktop::browser {

std::string PageGoneText(PageGoneReason reason) {
  switch (reason) {
    case PageGoneReason::kMadeRoom: return "this page was closed to make room while nothing was happening on it";
    case PageGoneReason::kConnectionLost:
      return "the connection to the browser was lost (the computer may have slept), and this page with it";
    case PageGoneReason::kBrowserRestarted: return "the browser was restarted, and this page with it";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new reason lacks a text.
  return {};
}

bool SameAddress(const std::string& a, const std::string& b) {
  auto clean = [](std::string_view s) {
    s = base::TrimSpace(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  // A page that has not recorded an address yet holds an empty one, and two such pages must not
  // count as twins.
  if (a.empty() || b.empty()) return false;
  return clean(a) == clean(b);
}

bool CloseTarget(const CdpConnection& connection, const std::string& target_id) {
  auto answer =
      CdpCall(connection, "Target.closeTarget", Json{{"targetId", target_id}}, std::nullopt, kCloseTargetWithin);
  switch (answer.What) {
    case CdpAnswer::Kind::kValue: return true;
    // An error on an open connection is still the browser's answer, so the close counts as
    // settled. If the connection has closed, the error says nothing about the target and the close
    // stays owed.
    case CdpAnswer::Kind::kError: return !IsConnectionClosed(connection);
    case CdpAnswer::Kind::kTimedOut: return false;
  }
  return false;
}

PageLease& PageLease::operator=(PageLease&& other) noexcept {
  if (this != &other) {
    // Frees the page held so far, which would otherwise stay busy with no lease left to release
    // it. The self-assignment check above keeps a lease from dropping its own page here.
    Release();
    // Emptying the source means its destructor releases nothing, so the page is freed once, by the
    // new holder.
    registry_ = std::exchange(other.registry_, nullptr);
    conversation_ = other.conversation_;
    page_ = std::move(other.page_);
  }
  return *this;
}

// Clearing registry_ before the call makes a second Release, or the destructor after an explicit
// one, do nothing. The pointer is not owning, so the registry must outlive its leases.
void PageLease::Release() {
  if (registry_ == nullptr) return;
  std::exchange(registry_, nullptr)->ReleasePage(conversation_, page_.SessionId);
}

PageRegistry::PageRegistry(Clock clock) : clock_(std::move(clock)) {}

PageRegistry& PageRegistry::Process() {
  // Allocated once and never destroyed, so leases and background closes still running at program
  // exit find it intact.
  static auto* registry = new PageRegistry();
  return *registry;
}

// Counts the tabs the browser may still have open, not just the usable ones: 8 pages, 1 slot and 1
// leftover make 10. The caller must hold mu_.
size_t PageRegistry::RoomLocked() const {
  size_t n = reserved_ + leftover_.size() + closing_;
  for (const auto& [conversation, pages] : pages_) n += pages.List.size();
  return n;
}

// Gives nothing when the conversation has no page or its current one is busy. In both cases a
// pending reason stays stored; it is handed out once, with the next lease or registration.
std::optional<std::pair<PageLease, std::optional<PageGoneReason>>> PageRegistry::AcquireCurrentPage(
    int64_t conversation) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(conversation);
  if (it == pages_.end() || it->second.Current >= it->second.List.size()) return std::nullopt;
  auto& record = it->second.List[it->second.Current];
  if (record.Busy) return std::nullopt;
  record.Busy = true;
  record.LastUsed = clock_();
  std::optional<PageGoneReason> reason;
  if (auto g = gone_.find(conversation); g != gone_.end()) {
    reason = g->second;
    gone_.erase(g);
  }
  // The temporary lease is moved from before it is destroyed, so it no longer points here.
  // Otherwise its destructor would call ReleasePage and lock mu_ a second time on this thread.
  return std::make_pair(PageLease(this, conversation, record.Page), reason);
}

// A granted slot must be followed by RegisterPage or GiveBackPageSlot, or it takes up room for
// good. Reserving first keeps two callers from both opening the tenth page.
std::variant<SlotGranted, SlotRefused> PageRegistry::ReservePageSlot() {
  std::lock_guard lock(mu_);
  if (RoomLocked() < kPageLimit) {
    ++reserved_;
    return SlotGranted{};
  }
  std::optional<std::pair<int64_t, size_t>> best;
  base::SteadyTime best_at{};
  for (const auto& [conversation, pages] : pages_) {
    for (size_t i = 0; i < pages.List.size(); ++i) {
      const auto& r = pages.List[i];
      if (r.Busy) continue;
      // The strict comparison keeps the first page found on a tie: the lowest conversation number,
      // then the lowest index.
      if (!best || r.LastUsed < best_at) {
        best = {conversation, i};
        best_at = r.LastUsed;
      }
    }
  }
  if (!best) {
    return SlotRefused{
        fmt::format("all {} browser tabs are in use by other work right now. Try again in a moment, "
                    "or close a page you have finished with.",
                    kPageLimit)};
  }
  // The evicted page moves to closing_, so the count can pass the limit for a while: 10 pages
  // become 9, plus 1 closing and 1 reserved. The caller brings it down by passing the page to
  // ClosePage.
  auto evicted = TakePageLocked(best->first, best->second);
  gone_[best->first] = PageGoneReason::kMadeRoom;
  ++reserved_;
  return SlotGranted{std::move(evicted)};
}

std::optional<PageGoneReason> PageRegistry::RegisterPage(int64_t conversation, PageHandle page, bool busy) {
  std::lock_guard lock(mu_);
  // The check keeps the unsigned counter from wrapping to a huge value, which would block further
  // slots.
  if (reserved_ > 0) --reserved_;
  auto& pages = pages_[conversation];
  pages.List.push_back(PageRecord{.Page = std::move(page), .Address = {}, .LastUsed = clock_(), .Busy = busy});
  pages.Current = pages.List.size() - 1;
  std::optional<PageGoneReason> reason;
  if (auto g = gone_.find(conversation); g != gone_.end()) {
    reason = g->second;
    gone_.erase(g);
  }
  return reason;
}

void PageRegistry::GiveBackPageSlot(std::optional<std::string> target_id) {
  std::lock_guard lock(mu_);
  if (reserved_ > 0) --reserved_;
  // A target that was opened but never registered is still a tab, so it moves from the slot count
  // to the leftovers and the room in use stays the same.
  if (target_id) leftover_.push_back(std::move(*target_id));
}

void PageRegistry::ReleasePage(int64_t conversation, const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(conversation);
  if (it == pages_.end()) return;
  for (auto& r : it->second.List) {
    // Looks the page up by session, because indexes shift when other pages are taken during the
    // lease. A page that has gone meanwhile is simply not found.
    if (r.Page.SessionId == session_id) {
      r.Busy = false;
      r.LastUsed = clock_();
      return;
    }
  }
}

// The caller must hold mu_ and afterwards owes a ClosePage for the result, which lowers closing_
// again. Busy is not checked here; eviction, twin closing and the sweep skip busy pages
// themselves.
std::optional<PageHandle> PageRegistry::TakePageLocked(int64_t conversation, size_t index) {
  auto it = pages_.find(conversation);
  if (it == pages_.end() || index >= it->second.List.size()) return std::nullopt;
  auto& pages = it->second;
  PageHandle handle = std::move(pages.List[index].Page);
  pages.List.erase(pages.List.begin() + static_cast<std::ptrdiff_t>(index));
  ++closing_;
  if (pages.List.empty()) {
    pages_.erase(it);
  } else if ((index < pages.Current || pages.Current >= pages.List.size()) && pages.Current > 0) {
    // Keeps Current on the same page when an earlier one goes: with Current 2 of 3, taking index 1
    // gives 1. Taking the last page while it is current also gives 1, its left neighbour.
    --pages.Current;
  }
  return handle;
}

std::optional<PageHandle> PageRegistry::TakePage(int64_t conversation, size_t index) {
  std::lock_guard lock(mu_);
  return TakePageLocked(conversation, index);
}

// Takes busy pages too and forgets a pending reason, even when no page is left. The caller owes a
// ClosePage for the handles returned.
std::vector<PageHandle> PageRegistry::TakeConversationPages(int64_t conversation) {
  std::lock_guard lock(mu_);
  gone_.erase(conversation);
  std::vector<PageHandle> taken;
  auto it = pages_.find(conversation);
  if (it == pages_.end()) return taken;
  for (auto& r : it->second.List) taken.push_back(std::move(r.Page));
  closing_ += taken.size();
  pages_.erase(it);
  return taken;
}

void PageRegistry::SelectPage(int64_t conversation, size_t index) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(conversation);
  if (it == pages_.end() || index >= it->second.List.size()) return;
  it->second.Current = index;
  // Selecting counts as use, so it postpones both eviction and the idle sweep.
  it->second.List[index].LastUsed = clock_();
}

PageRegistry::Tabs PageRegistry::ConversationTabs(int64_t conversation) {
  std::lock_guard lock(mu_);
  Tabs tabs;
  auto it = pages_.find(conversation);
  if (it == pages_.end()) return tabs;
  for (const auto& r : it->second.List) {
    tabs.Pages.push_back(r.Page);
    tabs.Addresses.push_back(r.Address);
  }
  tabs.Current = it->second.Current;
  return tabs;
}

void PageRegistry::NotePageGone(int64_t conversation, PageGoneReason reason) {
  std::lock_guard lock(mu_);
  gone_[conversation] = reason;
}

// Stores the address, then closes the conversation's other idle pages showing the same one. The
// result counts the pages taken, including those whose close is still owed.
size_t PageRegistry::RecordPageAddress(int64_t conversation, const PageHandle& page, const std::string& address) {
  std::vector<std::string> closing;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(conversation);
    if (it == pages_.end()) return 0;
    for (auto& r : it->second.List) {
      if (r.Page.SessionId == page.SessionId) r.Address = address;
    }
    std::vector<size_t> twins;
    const auto& list = it->second.List;
    // Collects indexes from the back, so that taking one page does not shift those still to be
    // taken.
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].Page.SessionId != page.SessionId && !list[i].Busy && SameAddress(list[i].Address, address)) {
        twins.push_back(i);
      }
    }
    for (size_t i : twins) {
      if (auto taken = TakePageLocked(conversation, i)) closing.push_back(taken->TargetId);
    }
  }
  // Must run after the lock is released, since ClosePage locks mu_ itself and waits for the
  // browser.
  ClosePage(closing);
  return closing.size();
}

std::optional<CdpConnection> PageRegistry::CurrentToolConnection() {
  std::function<std::optional<CdpConnection>()> source;
  {
    std::lock_guard lock(mu_);
    // The function is copied so that it runs without mu_ held; it is outside code, and
    // CloseLeftoverTargets below needs the lock as well.
    source = tool_connection_;
  }
  if (!source) return std::nullopt;
  auto c = source();
  if (c) CloseLeftoverTargets(*c);
  return c;
}

void PageRegistry::SetToolConnection(std::function<std::optional<CdpConnection>()> source) {
  std::lock_guard lock(mu_);
  tool_connection_ = std::move(source);
}

// Expects targets already counted in closing_ by one of the Take methods. Without a connection
// each of them becomes a leftover. The counter and the list change under one lock, so no target
// drops out of the room count in between.
void PageRegistry::ClosePage(const std::vector<std::string>& target_ids) {
  if (target_ids.empty()) return;
  auto connection = CurrentToolConnection();
  for (const auto& id : target_ids) {
    bool settled = connection && CloseTarget(*connection, id);
    std::lock_guard lock(mu_);
    if (closing_ > 0) --closing_;
    if (!settled) leftover_.push_back(id);
  }
}

void PageRegistry::CloseLeftoverTargets(const CdpConnection& connection) {
  std::lock_guard lock(mu_);
  if (leftover_.empty()) return;
  // Counted before the task is posted, so WaitForRetries cannot return while one is still queued.
  retries_->Add();
  base::Executor::Process().Post([this, connection, retries = retries_] {
    std::vector<std::string> owed;
    {
      std::lock_guard moving(mu_);
      // Swapping the list out under the lock means a second task queued meanwhile finds it empty
      // and does not close the same targets again.
      owed.swap(leftover_);
      closing_ += owed.size();
    }
    for (const auto& id : owed) {
      bool settled = CloseTarget(connection, id);
      std::lock_guard counting(mu_);
      if (closing_ > 0) --closing_;
      if (!settled) leftover_.push_back(id);
    }
    retries->Done();
  });
}

void PageRegistry::WaitForRetries() { retries_->Wait(); }

// Drops all pages, busy ones included; their leases later find nothing to release. After a lost
// connection the tabs may still be open, so their closes are owed, while a restart ends the old
// targets and the restored sites with them. Slots and closings stay counted, because their holders
// still settle them.
void PageRegistry::ResetForNewConnection(PageGoneReason reason) {
  std::lock_guard lock(mu_);
  auto old = std::move(pages_);
  pages_.clear();
  for (auto& [conversation, pages] : old) {
    gone_[conversation] = reason;
    if (reason == PageGoneReason::kConnectionLost) {
      for (auto& r : pages.List) leftover_.push_back(r.Page.TargetId);
    }
  }
  if (reason == PageGoneReason::kBrowserRestarted) {
    leftover_.clear();
    restored_.clear();
  }
}

bool PageRegistry::MarkSiteRestored(const std::string& site) {
  std::lock_guard lock(mu_);
  // insert reports whether the site was new, so the first call for a site returns false and later
  // ones true.
  return !restored_.insert(site).second;
}

void PageRegistry::SweepIdle() {
  std::vector<std::string> closing;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    std::vector<std::pair<int64_t, size_t>> old;
    for (const auto& [conversation, pages] : pages_) {
      for (size_t i = 0; i < pages.List.size(); ++i) {
        const auto& r = pages.List[i];
        if (!r.Busy && now - r.LastUsed >= kPageIdleLimit) old.emplace_back(conversation, i);
      }
    }
    // Descending order puts the higher indexes of a conversation first, so each removal leaves the
    // remaining indexes valid.
    std::sort(old.begin(), old.end(), std::greater<>());
    for (const auto& [conversation, index] : old) {
      if (auto taken = TakePageLocked(conversation, index)) closing.push_back(taken->TargetId);
    }
  }
  ClosePage(closing);
  bool owed = false;
  {
    std::lock_guard lock(mu_);
    owed = !leftover_.empty();
  }
  // Called for its side effect: when a connection exists, it starts the retry of the leftovers.
  if (owed) CurrentToolConnection();
}

void PageRegistry::StartIdleSweep() {
  std::call_once(sweep_once_, [this] {
    sweep_ = std::make_unique<base::Ticker>(
        kIdleSweepEvery,
        [this] {
          SweepIdle();
          return true;
        },
        base::Ticker::Runs::kBlocking);
  });
}

PageRegistry::View PageRegistry::Look() {
  std::lock_guard lock(mu_);
  View v;
  for (const auto& [conversation, pages] : pages_) {
    v.Pages += pages.List.size();
    v.Current[conversation] = pages.Current;
  }
  v.Reserved = reserved_;
  v.Closing = closing_;
  v.Leftover = leftover_;
  v.Gone = gone_;
  v.RestoredSites = restored_.size();
  return v;
}

}  // namespace kuv::desktop::browser
