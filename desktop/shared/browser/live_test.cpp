// The page registry's tables: the limit, eviction, owed closes, the current
// index, twin addresses and the idle sweep, on a clock the test moves.
#include "shared/browser/live.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kuv::desktop::browser {
namespace {

// Both functions given to the registry capture this, so the struct must stay where it was built.
// The clock reads now, which a test moves by hand, and connects counts how often a connection is
// asked for.
struct Registry {
  base::SteadyTime now = std::chrono::steady_clock::now();
  std::atomic<int> connects{0};
  PageRegistry r{[this] { return now; }};
  Registry() {
    // No browser to reach: every close is owed.
    r.SetToolConnection([this]() -> std::optional<CdpConnection> {
      ++connects;
      return std::nullopt;
    });
  }
  // Takes the same path as real use, a slot and then the registration, so the slot counter returns
  // to where it was.
  void Add(int64_t conversation, const std::string& id, bool busy = false) {
    ASSERT_TRUE(std::holds_alternative<SlotGranted>(r.ReservePageSlot()));
    r.RegisterPage(conversation,
                   PageHandle{.TargetId = id, .SessionId = "s-" + id, .Connection = {}, .Record = nullptr}, busy);
    // Gives each page its own LastUsed, so the page added first is always the one idle longest.
    now += std::chrono::seconds(1);
  }
};

TEST(BrowserEngineRegistry, TheLimitEvictsTheLongestIdlePageAndRefusesWhenAllAreBusy) {
  Registry g;
  // T0 to T4 go to conversation 1 and T5 to T8 to conversation 2, all idle.
  for (int i = 0; i < 9; ++i) g.Add(i < 5 ? 1 : 2, "T" + std::to_string(i));
  ASSERT_TRUE(std::holds_alternative<SlotGranted>(g.r.ReservePageSlot()));  // the tenth, reserved
  // Nine pages and one slot make 10, so this request must evict. T0 has the oldest LastUsed and
  // goes, and the reason is filed under its conversation, 1.
  auto evicting = g.r.ReservePageSlot();
  ASSERT_TRUE(std::holds_alternative<SlotGranted>(evicting));
  auto& evicted = std::get<SlotGranted>(evicting).Evicted;
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(evicted->TargetId, "T0");
  auto view = g.r.Look();
  EXPECT_EQ(view.Gone.at(1), PageGoneReason::kMadeRoom);
  // The slot for the newcomer is granted before the evicted tab is closed, so the counts add up to
  // 8 + 2 + 1 = 11 at this point.
  EXPECT_EQ(view.Pages, 8U);
  EXPECT_EQ(view.Reserved, 2U);
  EXPECT_EQ(view.Closing, 1U);
  // The conversation registering next gets its own reason back, not the evicted one's.
  g.r.NotePageGone(3, PageGoneReason::kBrowserRestarted);
  EXPECT_EQ(
      g.r.RegisterPage(3, PageHandle{.TargetId = "N", .SessionId = "s-N", .Connection = {}, .Record = nullptr}, true),
      PageGoneReason::kBrowserRestarted);
  // Conversation 1 has not been told yet: its reason waits for its own next lease or registration.
  EXPECT_EQ(g.r.Look().Gone.count(1), 1U);
  // The close of the evicted page could not reach a browser: it is owed and
  // still takes room.
  g.r.ClosePage({evicted->TargetId});
  view = g.r.Look();
  EXPECT_EQ(view.Closing, 0U);
  EXPECT_EQ(view.Leftover, std::vector<std::string>{"T0"});

  Registry busy;
  // Ten conversations with one busy page each: the limit is shared between them, and with no idle
  // page there is nothing to evict.
  for (int i = 0; i < 10; ++i) busy.Add(i, "B" + std::to_string(i), true);
  auto refused = busy.r.ReservePageSlot();
  ASSERT_TRUE(std::holds_alternative<SlotRefused>(refused));
  EXPECT_EQ(std::get<SlotRefused>(refused).Text,
            "all 10 browser tabs are in use by other work right now. Try again in a moment, or close a page you have "
            "finished with.");
  // A refusal leaves the table as it was.
  EXPECT_EQ(busy.r.Look().Pages, 10U);
  // Owed closes count toward the 10 until they are settled.
  Registry owed;
  for (int i = 0; i < 9; ++i) owed.Add(1, "O" + std::to_string(i), true);
  ASSERT_TRUE(std::holds_alternative<SlotGranted>(owed.r.ReservePageSlot()));
  // Nine busy pages and the owed target make 10, so giving the slot back frees no room and the
  // next request is refused.
  owed.r.GiveBackPageSlot(std::string("lost"));
  EXPECT_TRUE(std::holds_alternative<SlotRefused>(owed.r.ReservePageSlot()));
}

TEST(BrowserEngineRegistry, TakingAPageMovesTheCurrentIndex) {
  struct Case {
    size_t pages;
    size_t current;
    size_t take;
    std::optional<size_t> want;  // the current index after, none when the conversation is gone
  };
  // In order: a page before the current one goes, so the index drops from 2 to 1; the current page
  // at the end goes, so its left neighbour takes over; a later page goes and nothing moves; the
  // index is already right of the removed page and drops to 0; the only page goes and the
  // conversation with it; index 5 does not exist, so nothing is taken.
  const std::vector<Case> cases = {
      {3, 2, 1, 1}, {3, 2, 2, 1}, {3, 0, 2, 0}, {3, 1, 0, 0}, {1, 0, 0, std::nullopt}, {3, 1, 5, 1},
  };
  for (const auto& tc : cases) {
    Registry g;
    for (size_t i = 0; i < tc.pages; ++i) g.Add(7, "P" + std::to_string(i));
    // Needed because each registration makes the new page current, which would leave the last one
    // selected.
    g.r.SelectPage(7, tc.current);
    (void)g.r.TakePage(7, tc.take);
    auto view = g.r.Look();
    if (tc.want) {
      ASSERT_EQ(view.Current.count(7), 1U);
      EXPECT_EQ(view.Current.at(7), *tc.want) << tc.pages << " " << tc.current << " " << tc.take;
    } else {
      EXPECT_EQ(view.Current.count(7), 0U);
    }
  }
  Registry g;
  g.Add(1, "A");
  auto lease = g.r.AcquireCurrentPage(1);
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(g.r.AcquireCurrentPage(1).has_value()) << "a busy current page is not leased twice";
  lease->first.Release();
  // The first lease was released by hand, so the page is free again. This second lease is a
  // temporary and gives the page back at the end of the statement.
  EXPECT_TRUE(g.r.AcquireCurrentPage(1).has_value());
}

TEST(BrowserEngineRegistry, TwinAddressesAreClosedAndTheSweepClosesIdlePages) {
  struct Same {
    std::string a, b;
    bool same;
  };
  // Spaces around the address and any number of trailing slashes are ignored, but letter case in
  // the path counts. Two empty addresses are not the same. A no-break space is trimmed like other
  // white space.
  for (const auto& tc : std::vector<Same>{{"https://a.test/x", " https://a.test/x// ", true},
                                          {"https://a.test/x", "https://a.test/X", false},
                                          {"", "", false},
                                          {"\u00a0https://a.test\t", "https://a.test/", true}}) {
    EXPECT_EQ(SameAddress(tc.a, tc.b), tc.same) << tc.a << " | " << tc.b;
  }
  Registry g;
  g.Add(1, "A");
  g.Add(1, "B");
  g.Add(1, "C", true);
  auto b = g.r.AcquireCurrentPage(1);  // C is busy and current
  EXPECT_FALSE(b.has_value());
  // Handles rebuilt by hand are enough, because the registry recognises a page by its SessionId.
  PageHandle a{.TargetId = "A", .SessionId = "s-A", .Connection = {}, .Record = nullptr};
  PageHandle bb{.TargetId = "B", .SessionId = "s-B", .Connection = {}, .Record = nullptr};
  PageHandle c{.TargetId = "C", .SessionId = "s-C", .Connection = {}, .Record = nullptr};
  // A and B have no address yet, so C has no twin.
  EXPECT_EQ(g.r.RecordPageAddress(1, c, "https://x.test/"), 0U);
  EXPECT_EQ(g.r.RecordPageAddress(1, a, "https://x.test"), 0U) << "C is busy";
  // A and C both show this address now, but C is busy, so only A is closed; B and C remain.
  EXPECT_EQ(g.r.RecordPageAddress(1, bb, "https://x.test//"), 1U);
  EXPECT_EQ(g.r.Look().Pages, 2U);
  // With no browser to reach, the close of A ends up owed.
  EXPECT_EQ(g.r.Look().Leftover, std::vector<std::string>{"A"});

  Registry s;
  s.Add(1, "old");
  s.Add(2, "busy", true);
  s.Add(3, "young");
  s.now += std::chrono::seconds(298);  // "old" is now 300 s idle, "young" 298 s
  const int before = s.connects;
  // The pages were registered at 0, 1 and 2 s and the clock stands at 301 s. That makes "old" 301
  // s idle, past the limit of 300, and "young" 299 s, just short of it; "busy" is skipped whatever
  // its age.
  s.r.SweepIdle();
  auto view = s.r.Look();
  EXPECT_EQ(view.Pages, 2U);
  EXPECT_EQ(view.Gone.size(), 0U) << "the sweep records no reason";
  EXPECT_EQ(view.Leftover, std::vector<std::string>{"old"});
  // The sweep asks for a connection to close "old", and again because that close is now owed.
  EXPECT_GT(s.connects, before);
  s.now += std::chrono::hours(1);
  s.r.SweepIdle();
  // After another hour "young" is past the limit as well, which leaves only the leased page.
  EXPECT_EQ(s.r.Look().Pages, 1U) << "a busy page is never swept";
  const int quiet = s.connects;
  s.r.ClosePage({});
  EXPECT_EQ(s.connects, quiet) << "closing nothing asks for no connection";
}

// Sends more events than the record keeps, then checks what was dropped, how the rest is numbered
// and how single events are turned into lines.
TEST(BrowserEngineRecording, EventsFillTheRecordWithinItsBounds) {
  Recording rec;
  auto apply = [&rec](const std::string& method, Json params, std::optional<std::string> session = "S") {
    rec.Apply(CdpEvent{.Method = method, .SessionId = std::move(session), .Params = std::move(params)});
  };
  // These 1001 lines and the three added further down make 1004, so the oldest 4 are dropped and
  // 1000 remain.
  for (int i = 0; i < 1001; ++i) {
    apply("Runtime.consoleAPICalled", Json{{"type", "log"}, {"args", Json::array({Json{{"value", i}}})}});
  }
  for (int i = 0; i < 600; ++i) {
    apply("Network.requestWillBeSent", Json{{"requestId", fmt::format("r{}", i)}, {"request", {{"url", "u"}}}});
  }
  // Request r0 is among the 100 dropped by now, so this late response must not bring it back or
  // land on another request.
  apply("Network.responseReceived", Json{{"requestId", "r0"}, {"response", {{"status", 200}}}});
  apply("Network.responseReceived",
        Json{{"requestId", "r599"}, {"response", {{"status", 201}, {"statusText", "Created"}}}});
  // The arguments are joined with spaces, and an object without a value shows its description,
  // giving "a 1 Window". The protocol counts lines from 0, so lineNumber 4 is shown as 5.
  apply("Runtime.consoleAPICalled",
        Json{{"type", "warning"},
             {"args", Json::array({Json{{"value", "a"}}, Json{{"value", 1}},
                                   Json{{"type", "object"}, {"description", "Window"}}})},
             {"stackTrace", {{"callFrames", Json::array({Json{{"url", "http://p/"}, {"lineNumber", 4}}})}}}});
  // An entry with no fields at all still has to make a line, of type "browser".
  apply("Log.entryAdded", Json::object());
  // This exception has an address but no line number, so its location is the bare address.
  apply("Runtime.exceptionThrown", Json{{"exceptionDetails", {{"text", "Uncaught"}, {"url", "http://p/x.js"}}}});
  apply("Page.frameNavigated", Json{{"frame", {{"parentId", "F"}}}});
  apply("Page.fileChooserOpened", Json{{"backendNodeId", 42}, {"mode", "selectMultiple"}});
  apply("Page.javascriptDialogClosed", Json::object());
  auto c = rec.Snapshot();
  EXPECT_EQ(c.Lines.size(), kConsoleLinesKept);
  EXPECT_EQ(c.LinesDropped, 4U);
  EXPECT_EQ(c.Requests.size(), kRequestsKept);
  EXPECT_EQ(c.RequestsDropped, 100U);
  // Indexes start at 1 and are not reassigned when old requests go: of 600, numbers 101 to 600
  // remain.
  EXPECT_EQ(c.Requests.front().Index, 101U);
  EXPECT_EQ(c.Requests.back().Index, 600U);
  EXPECT_EQ(c.RequestPositions.count("r0"), 0U);
  // Positions, unlike indexes, follow the kept list: r599 is the last of 500, so it sits at 499.
  EXPECT_EQ(c.RequestPositions.at("r599"), 499U);
  EXPECT_EQ(c.Requests.back().Status, 201);
  EXPECT_EQ(c.Requests.back().StatusText, "Created");
  // The last three lines are the warning, the log entry and the exception, in the order they were
  // sent.
  const auto& warning = c.Lines[c.Lines.size() - 3];
  EXPECT_EQ(warning.Text, "a 1 Window");
  EXPECT_EQ(warning.Level, "warning");
  EXPECT_EQ(warning.At, "http://p/:5");
  EXPECT_EQ(c.Lines[c.Lines.size() - 2].Type, "browser");
  EXPECT_EQ(c.Lines.back().Text, "Uncaught");
  EXPECT_EQ(c.Lines.back().At, "http://p/x.js");
  EXPECT_EQ(c.Document, 0U) << "an iframe's navigation is not a new document";
  ASSERT_TRUE(std::holds_alternative<FileChooser>(c.Waiting)) << "a dialog closing leaves the chooser waiting";
  EXPECT_EQ(std::get<FileChooser>(c.Waiting).BackendNodeId, 42);
  EXPECT_TRUE(std::get<FileChooser>(c.Waiting).Multiple);
}

}  // namespace
}  // namespace kuv::desktop::browser
