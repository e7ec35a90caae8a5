// The pages of all conversations in the one browser: the limit of 10 for
// the whole program, eviction of the page idle longest, the closing of
// pages idle for 5 minutes, and the closes still owed for targets the
// browser could not be told about.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "shared/browser/cdp.h"
#include "shared/browser/record.h"

namespace kuv::desktop::browser {

inline constexpr size_t kPageLimit = 10;
inline constexpr auto kPageIdleLimit = std::chrono::seconds(300);
inline constexpr auto kIdleSweepEvery = std::chrono::seconds(30);
inline constexpr auto kCloseTargetWithin = std::chrono::seconds(5);

enum class PageGoneReason : uint8_t { kMadeRoom = 0, kConnectionLost = 1, kBrowserRestarted = 2 };
// What the tool tells the agent about pages that went away.
std::string PageGoneText(PageGoneReason reason);

struct PageHandle {
  std::string TargetId;
  std::string SessionId;
  CdpConnection Connection;
  std::shared_ptr<Recording> Record;
  struct RestoreScript {
    std::mutex Mu;
    std::optional<std::string> Id;
  };
  std::shared_ptr<RestoreScript> RestoreScriptId = std::make_shared<RestoreScript>();
};

class PageRegistry;

// A page held by one running action; releasing or dropping it frees it.
class PageLease {
 public:
  PageLease() = default;
  PageLease(PageRegistry* registry, int64_t conversation, PageHandle page)
      : registry_(registry), conversation_(conversation), page_(std::move(page)) {}
  PageLease(PageLease&& other) noexcept { *this = std::move(other); }
  PageLease& operator=(PageLease&& other) noexcept;
  PageLease(const PageLease&) = delete;
  PageLease& operator=(const PageLease&) = delete;
  ~PageLease() { Release(); }
  void Release();
  const PageHandle& Page() const { return page_; }
  int64_t Conversation() const { return conversation_; }

 private:
  PageRegistry* registry_ = nullptr;
  int64_t conversation_ = 0;
  PageHandle page_;
};

struct SlotGranted {
  std::optional<PageHandle> Evicted;  // a page taken to make room, to be closed by the caller
};
struct SlotRefused {
  std::string Text;
};

class PageRegistry {
 public:
  using Clock = std::function<base::SteadyTime()>;
  explicit PageRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

  static PageRegistry& Process();

  std::optional<std::pair<PageLease, std::optional<PageGoneReason>>> AcquireCurrentPage(int64_t conversation);
  std::variant<SlotGranted, SlotRefused> ReservePageSlot();
  std::optional<PageGoneReason> RegisterPage(int64_t conversation, PageHandle page, bool busy);
  void GiveBackPageSlot(std::optional<std::string> target_id);
  void ReleasePage(int64_t conversation, const std::string& session_id);
  std::optional<PageHandle> TakePage(int64_t conversation, size_t index);
  std::vector<PageHandle> TakeConversationPages(int64_t conversation);
  void SelectPage(int64_t conversation, size_t index);
  void NotePageGone(int64_t conversation, PageGoneReason reason);
  size_t RecordPageAddress(int64_t conversation, const PageHandle& page, const std::string& address);
  void ClosePage(const std::vector<std::string>& target_ids);
  void CloseLeftoverTargets(const CdpConnection& connection);
  void ResetForNewConnection(PageGoneReason reason);
  bool MarkSiteRestored(const std::string& site);
  // Closes the pages idle for kPageIdleLimit or more, then retries owed
  // closes; the sweep started by StartIdleSweep runs it every 30 s.
  void SweepIdle();
  void StartIdleSweep();

  // The open connection of the tool's browser, if it has one; it never
  // starts the browser. Supplied by the browser tool.
  void SetToolConnection(std::function<std::optional<CdpConnection>()> source);

  // A conversation's pages in list order with the address each last
  // loaded, and which one is current.
  struct Tabs {
    std::vector<PageHandle> Pages;
    std::vector<std::string> Addresses;
    size_t Current = 0;
  };
  Tabs ConversationTabs(int64_t conversation);

  // What the tests read.
  struct View {
    size_t Pages = 0;
    size_t Reserved = 0;
    size_t Closing = 0;
    std::vector<std::string> Leftover;
    std::map<int64_t, size_t> Current;
    std::map<int64_t, PageGoneReason> Gone;
    size_t RestoredSites = 0;
  };
  View Look();
  void WaitForRetries();

 private:
  struct PageRecord {
    PageHandle Page;
    std::string Address;
    base::SteadyTime LastUsed;
    bool Busy = false;
  };
  struct ConversationPages {
    std::vector<PageRecord> List;
    size_t Current = 0;
  };
  size_t RoomLocked() const;
  std::optional<PageHandle> TakePageLocked(int64_t conversation, size_t index);
  std::optional<CdpConnection> CurrentToolConnection();

  Clock clock_;
  std::mutex mu_;
  std::map<int64_t, ConversationPages> pages_;
  std::map<int64_t, PageGoneReason> gone_;
  std::vector<std::string> leftover_;
  std::set<std::string> restored_;
  size_t reserved_ = 0;
  size_t closing_ = 0;
  std::function<std::optional<CdpConnection>()> tool_connection_;
  std::shared_ptr<base::Tracker> retries_ = std::make_shared<base::Tracker>();
  std::once_flag sweep_once_;
  std::unique_ptr<base::Ticker> sweep_;
};

// Same address: both non-empty and equal once trimmed of white space and
// of trailing "/".
bool SameAddress(const std::string& a, const std::string& b);

// One Target.closeTarget; true when the browser settled it.
bool CloseTarget(const CdpConnection& connection, const std::string& target_id);

}  // namespace kuv::desktop::browser
