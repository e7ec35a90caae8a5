// Pages of the real headless Chromium served from loopback: what the
// recorder keeps, the automation script in every document, and
// navigation; then the screenshot files, the clip argument, the console
// and drag rules and the saved sign-in file.
#include "shared/browser/page.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "shared/browser/endpoint.h"
#include "shared/browser/inject.h"
#include "shared/browser/record.h"
#include "shared/browser/session.h"
#include "shared/browser/supervise.h"
#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/tempdir.h"

namespace kuv::desktop::browser {
namespace {

namespace fs = std::filesystem;
// Also the switch for the browser tests: without a regular file at this path the suite starts
// nothing.
const fs::path kChromium = "/usr/lib/chromium/chromium-headless-shell";

// One browser for the whole program, and the pages it is shown.
class BrowserEnginePages : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Each early exit, whether for a missing program or a
  // failed start, comes before connection_ is set, and a null connection_ is what SetUp looks for.
  static void SetUpTestSuite() {
    if (!fs::is_regular_file(kChromium)) return;
    dir_ = new kuv::testing::TempDir("kuv-pages-");
    BrowserSupervisor::Options o;
    o.Log = [](const std::string&) {};
    supervisor_ = new BrowserSupervisor(o);
    auto c = supervisor_->Supervise(kChromium, fs::path(dir_->Path()) / "browser-profile");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    connection_ = new CdpConnection(*c);
    server_ = new kuv::testing::LoopbackServer(Serve);
  }
  // Takes things down in reverse order of use: the connection goes before the browser it talks to,
  // and the temporary folder goes last because the browser's profile lies in it. Deleting a null
  // pointer does nothing, so only the StopAtExit call needs a guard after a setup that ended
  // early.
  static void TearDownTestSuite() {
    delete server_;
    delete connection_;
    if (supervisor_ != nullptr) supervisor_->StopAtExit();
    delete supervisor_;
    delete dir_;
  }
  void SetUp() override {
    if (connection_ == nullptr)
      KUV_PEER_MISSING() << "chromium-headless-shell is not installed (scripts/install-deps test installs it)";
  }

  // Answers by exact target, query included. Paths without a branch of their own, such as /plain,
  // /frame, /landed and /r?7, get the plain paragraph, so the tests can use them freely as
  // ordinary pages.
  static void Serve(const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) {
    std::string target(req.target());
    res.set(boost::beast::http::field::content_type, "text/html");
    if (target == "/console") {
      res.body() = R"(<script>
        console.log("a", 1);
        console.error("bad", {k: 2});
        for (let i = 0; i < 1000; i++) console.debug("line", i);
      </script>)";
    } else if (target == "/requests") {
      // The fetches run one after another, so their order in the recording is known. The promise
      // is kept on window so that a test can await it after the load event, which does not wait
      // for the fetches.
      res.body() = R"(<iframe src="/frame"></iframe><script>
        window.done = (async () => {
          await fetch("/redirect");
          for (let i = 0; i < 500; i++) await fetch("/r?" + i);
          return true;
        })();
      </script>)";
    } else if (target == "/redirect") {
      res.result(boost::beast::http::status::found);
      res.set(boost::beast::http::field::location, "/landed");
    } else if (target == "/chooser") {
      res.body() = R"(<input type="file" id="f" multiple>)";
    } else {
      res.body() = "<p>plain</p>";
    }
  }

  static std::string Url(const std::string& path) { return server_->URL(path); }

  // A page set up as the tool sets one up: a flat session, its recording
  // subscribed before its domains are enabled, the automation script.
  struct Page {
    PageHandle handle;
    // Closes the tab when a test ends, also when an ASSERT leaves it early. The id is empty if
    // Open gave up before filling the handle, and then there is nothing to close.
    ~Page() {
      if (!handle.TargetId.empty()) (void)CloseTarget(handle.Connection, handle.TargetId);
    }
  };
  // Returns a page object even on failure, with the handle left empty; the failed EXPECT marks the
  // test. The tab starts at about:blank so that recording and script are in place before a test
  // loads its real address.
  static std::unique_ptr<Page> Open() {
    auto page = std::make_unique<Page>();
    auto created = CdpCallTimed(*connection_, "Target.createTarget", Json{{"url", "about:blank"}});
    EXPECT_TRUE(created.has_value());
    if (!created) return page;
    std::string target = (*created)["targetId"];
    auto attached = CdpCallTimed(*connection_, "Target.attachToTarget", Json{{"flatten", true}, {"targetId", target}});
    EXPECT_TRUE(attached.has_value());
    if (!attached) return page;
    std::string session = (*attached)["sessionId"];
    page->handle = PageHandle{.TargetId = target,
                              .SessionId = session,
                              .Connection = *connection_,
                              .Record = StartPageWatch(*connection_, session)};
    // Enabling a domain is what starts its events, and some domains report at once what they had
    // already collected. A recorder subscribed later would miss those.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Log.enable"}) {
      EXPECT_TRUE(CdpCallTimed(*connection_, domain, Json::object(), session).has_value()) << domain;
    }
    // With interception on, a click on a file input is reported as Page.fileChooserOpened instead
    // of opening a native chooser.
    EXPECT_TRUE(CdpCallTimed(*connection_, "Page.setInterceptFileChooserDialog", Json{{"enabled", true}}, session));
    // Takes effect for documents created from now on, so it has to come before the test's first
    // navigation.
    EXPECT_TRUE(CdpCallTimed(*connection_, "Page.addScriptToEvaluateOnNewDocument",
                             Json{{"source", InjectedScriptSource()}}, session));
    return page;
  }
  // Runs an expression in the page and gives back its value as JSON. A promise is awaited first,
  // so "window.done" yields true only once its fetches are finished. The run counts as a user
  // gesture, which a page needs to open a file chooser. A failed call, or a result without a value
  // such as undefined, gives null.
  static Json Evaluate(const Page& p, const std::string& expression) {
    auto got = CdpCallTimed(
        p.handle.Connection, "Runtime.evaluate",
        Json{{"awaitPromise", true}, {"expression", expression}, {"returnByValue", true}, {"userGesture", true}},
        p.handle.SessionId);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
    if (!got) return nullptr;
    EXPECT_FALSE(got->contains("exceptionDetails")) << got->dump();
    return (*got)["result"].value("value", Json(nullptr));
  }
  // Polls up to 500 times with 10 ms between tries, so about five seconds before it gives up. It
  // is needed because the recorder handles events on its own task: an answered call does not mean
  // that its events are in the recording yet.
  template <typename Pred>
  static bool Until(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Static, so that the tests share one browser, and plain pointers, so that the two suite
  // functions decide the order of creation and destruction.
  static inline kuv::testing::TempDir* dir_ = nullptr;
  static inline BrowserSupervisor* supervisor_ = nullptr;
  static inline CdpConnection* connection_ = nullptr;
  static inline kuv::testing::LoopbackServer* server_ = nullptr;
};

TEST_F(BrowserEnginePages, ConsoleCallsAreRecordedWithinTheirBound) {
  auto page = Open();
  ASSERT_TRUE(NavigatePage(page->handle, Url("/console")).has_value());
  auto& rec = *page->handle.Record;
  // The second dropped line can only be caused by the last of the 1002, so reaching it shows that
  // the whole script has been recorded.
  ASSERT_TRUE(Until([&] { return rec.Snapshot().LinesDropped >= 2; }));
  auto c = rec.Snapshot();
  EXPECT_EQ(c.Lines.size(), kConsoleLinesKept);
  EXPECT_EQ(c.LinesDropped, 2U) << "1002 lines were logged";
  // The two lines dropped are the oldest, the log and error calls, which leaves the first debug
  // call in front. Its text is the two arguments joined by a space.
  EXPECT_EQ(c.Lines.front().Text, "line 0");
  EXPECT_EQ(c.Lines.front().Level, "debug");
  EXPECT_EQ(c.Lines.back().Text, "line 999");
  // The protocol counts lines from 0 and the recorder adds one: 3 becomes 4.
  EXPECT_EQ(c.Lines.back().At, Url("/console") + ":4");
  EXPECT_EQ(c.Document, 1U) << "the page is the first document the recorder saw";
  EXPECT_EQ(c.Missed, 0U);
}

TEST_F(BrowserEnginePages, RequestsRedirectsAndFramesAreRecorded) {
  auto page = Open();
  ASSERT_TRUE(NavigatePage(page->handle, Url("/requests")).has_value());
  EXPECT_EQ(Evaluate(*page, "window.done"), true);
  auto& rec = *page->handle.Record;
  // The last fetch having a status means that its response was handled, and the events before it
  // were handled earlier, so the counts below are settled.
  ASSERT_TRUE(Until([&] {
    auto c = rec.Snapshot();
    return !c.Requests.empty() && c.Requests.back().Url == Url("/r?499") && c.Requests.back().Status.has_value();
  }));
  auto c = rec.Snapshot();
  // The page, its frame, the redirect's two legs and 500 fetches: 504.
  EXPECT_EQ(c.Requests.size(), kRequestsKept);
  EXPECT_EQ(c.RequestsDropped, 4U);
  // Numbers are given from 1 and stay with their request: after four drops the front one is number
  // 5, the first of the 500 fetches.
  EXPECT_EQ(c.Requests.front().Index, 5U);
  EXPECT_EQ(c.Requests.front().Url, Url("/r?0"));
  // Each drop shifts the remaining requests down by one. This proves that the map from id to
  // position was shifted with them.
  for (const auto& [id, position] : c.RequestPositions) {
    ASSERT_LT(position, c.Requests.size());
    EXPECT_EQ(c.Requests[position].RequestId, id);
  }
  EXPECT_EQ(c.Document, 1U) << "the frame's navigation is no new document";
  EXPECT_EQ(c.Requests.back().Status, 200);
  EXPECT_EQ(c.Requests.back().Type, "Fetch");
}

TEST_F(BrowserEnginePages, ARedirectKeepsBothLegsAndTheResponseGoesToTheSecond) {
  auto page = Open();
  ASSERT_TRUE(NavigatePage(page->handle, Url("/plain")).has_value());
  // The fetch follows the redirect by itself, so the page sees just the final 200, while the
  // recording has to show both steps.
  EXPECT_EQ(Evaluate(*page, "fetch('/redirect').then(r => r.status)"), 200);
  auto& rec = *page->handle.Record;
  // The size is tested first because the third record does not exist until the second leg has
  // arrived. The page itself is record 0, and the two legs are 1 and 2.
  ASSERT_TRUE(Until([&] { return rec.Snapshot().Requests.size() >= 3 && rec.Snapshot().Requests[2].Status; }));
  auto c = rec.Snapshot();
  ASSERT_EQ(c.Requests.size(), 3U);
  // Both legs carry the same id, so the position map can point to only one of them. It points to
  // the newer, which is why the status lands there and the first leg stays without one.
  EXPECT_EQ(c.Requests[1].RequestId, c.Requests[2].RequestId);
  EXPECT_EQ(c.Requests[1].Url, Url("/redirect"));
  EXPECT_FALSE(c.Requests[1].Status.has_value());
  EXPECT_EQ(c.Requests[2].Url, Url("/landed"));
  EXPECT_EQ(c.Requests[2].Status, 200);
}

TEST_F(BrowserEnginePages, AnAlertReplacesAWaitingFileChooser) {
  auto page = Open();
  ASSERT_TRUE(NavigatePage(page->handle, Url("/chooser")).has_value());
  auto& rec = *page->handle.Record;
  // The trailing true gives the evaluation a plain value to return in place of undefined.
  Evaluate(*page, "document.getElementById('f').click(); true");
  ASSERT_TRUE(Until([&] { return std::holds_alternative<FileChooser>(rec.Snapshot().Waiting); }));
  EXPECT_TRUE(std::get<FileChooser>(rec.Snapshot().Waiting).Multiple);
  // The recorder stores 0 when the event names no node, so anything else shows that a real one
  // arrived.
  EXPECT_NE(std::get<FileChooser>(rec.Snapshot().Waiting).BackendNodeId, 0);
  // The alert is put off with a timer so that the evaluation can answer first. Called directly, it
  // would block the script, and the answer would not come until somebody closed the dialog.
  Evaluate(*page, "setTimeout(() => alert('hello'), 0); true");
  ASSERT_TRUE(Until([&] { return std::holds_alternative<Dialog>(rec.Snapshot().Waiting); }));
  auto dialog = std::get<Dialog>(rec.Snapshot().Waiting);
  EXPECT_EQ(dialog.Type, "alert");
  EXPECT_EQ(dialog.Message, "hello");
  ASSERT_TRUE(CdpCallTimed(page->handle.Connection, "Page.handleJavaScriptDialog", Json{{"accept", true}},
                           page->handle.SessionId));
  // Accepting makes the browser send the closed event, which empties the slot. The chooser that
  // the alert replaced does not come back.
  ASSERT_TRUE(Until([&] { return std::holds_alternative<std::monostate>(rec.Snapshot().Waiting); }));
}

TEST_F(BrowserEnginePages, EveryDocumentGetsTheAutomationObject) {
  auto page = Open();
  ASSERT_TRUE(NavigatePage(page->handle, Url("/plain")).has_value());
  // Checked after a real navigation, because the script was registered when about:blank already
  // existed.
  EXPECT_EQ(Evaluate(*page, "typeof window.__kuvInjected"), "object");
  Json snapshot = Evaluate(*page, "window.__kuvInjected.ariaSnapshot(document.body, {mode: 'ai'})");
  ASSERT_TRUE(snapshot.is_string()) << snapshot.dump();
  // Two marks are wanted in the snapshot: a reference to an element, and the text of the served
  // paragraph.
  EXPECT_NE(snapshot.get<std::string>().find("[ref="), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.get<std::string>().find("plain"), std::string::npos) << snapshot;
}

TEST_F(BrowserEnginePages, NavigationWaitsForTheLoadOrFailsAtOnce) {
  auto page = Open();
  // A closed port: the browser's own errorText, without waiting.
  boost::asio::io_context io;
  uint16_t closed = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // the address then has no listener and the connection is refused.
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed = gone.local_endpoint().port();
  }
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/", closed);
  auto failed = NavigatePage(page->handle, unreachable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), unreachable + " could not be loaded: net::ERR_CONNECTION_REFUSED");
  ASSERT_TRUE(NavigatePage(page->handle, Url("/plain")).has_value());
  auto document = page->handle.Record->Snapshot().Document;
  auto since = std::chrono::steady_clock::now();
  // Only the fragment differs, so the browser reports no new loader and NavigatePage returns
  // without waiting. Five seconds lies well under the default limit of 30, so a mistaken wait for
  // a load event would show here.
  ASSERT_TRUE(NavigatePage(page->handle, Url("/plain#part")).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(5));
  EXPECT_EQ(page->handle.Record->Snapshot().Document, document) << "a fragment is no new document";
}

TEST(BrowserEngineScreenshots, TheFolderKeepsFiftyAndLeavesSubFoldersAlone) {
  struct Case {
    size_t already;
    size_t after;  // regular files after one more screenshot
  };
  // The cases sit around the bound of 50: 49 files need no removal and become 50, 50 lose one, and
  // 60 lose eleven before the new one is added.
  for (const auto& tc : std::vector<Case>{{0, 1}, {48, 49}, {49, 50}, {50, 50}, {60, 50}}) {
    kuv::testing::TempDir state("kuv-shots-");
    fs::path folder = fs::path(state.Path()) / "browser-screenshots";
    fs::create_directories(folder / "kept-folder");
    // The zero date sorts before any real one, so these files count as the oldest, in the order of
    // their numbers.
    for (size_t i = 0; i < tc.already; ++i) std::ofstream(folder / fmt::format("00000000-{:03}.png", i)) << i;
    auto saved = SaveScreenshot(state.Path(), "page", "png", "PNG");
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    size_t files = 0;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file()) {
        ++files;
        names.insert(e.path().filename().string());
      }
    }
    EXPECT_EQ(files, tc.after) << tc.already;
    EXPECT_TRUE(fs::is_directory(folder / "kept-folder"));
    EXPECT_TRUE(names.count(saved->filename().string()));
    // With 60 files, numbers 000 to 010 go: 010 is the last one removed and 011 the oldest one
    // kept.
    if (tc.already >= 50) {
      EXPECT_FALSE(names.count(fmt::format("00000000-{:03}.png", tc.already - 50))) << "the oldest went first";
      EXPECT_TRUE(names.count(fmt::format("00000000-{:03}.png", tc.already - 49)));
    }
    EXPECT_EQ(ReadWholeFile(*saved), "PNG");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // YYYYMMDD-HHMMSS-mmm-NNNNNN-kind.format
    const std::string name = saved->filename().string();
    // Date, time, milliseconds and counter are padded to fixed widths, so the length does not
    // depend on when the test runs. Sorting by name relies on the same widths.
    EXPECT_EQ(name.size(), std::string("20260101-000000-000-000000-page.png").size()) << name;
    EXPECT_TRUE(name.ends_with("-page.png")) << name;
  }
}

TEST(BrowserEngineScreenshots, TheClipIsFourNumbersWithASize) {
  const std::string shape = "clip takes x, y, width and height, each a number of pixels";
  const std::string size = "clip's width and height are how large the part to take is, so each is more than 0";
  struct Case {
    std::string json;
    std::string want;  // "x y w h" or the message
  };
  const std::vector<Case> cases = {
      {R"({"x":0,"y":0,"width":100,"height":50})", "0 0 100 50"},
      {R"({"x":-10,"y":5.5,"width":1,"height":2,"scale":3})", "-10 5.5 1 2"},
      {R"({"x":0,"y":0,"width":0,"height":50})", size},
      {R"({"x":0,"y":0,"width":10,"height":-1})", size},
      {R"({"x":"0","y":0,"width":10,"height":1})", shape},
      {R"([0,0,10,10])", shape},
      {R"({"x":0,"y":0,"width":10})", shape},
  };
  for (const auto& tc : cases) {
    auto got = ReadClip(Json::parse(tc.json));
    // Brings both outcomes into one string, so that a single column of the table can hold either
    // the rectangle or the refusal.
    std::string text = std::holds_alternative<Clip>(got)
                           ? fmt::format("{} {} {} {}", std::get<Clip>(got).X, std::get<Clip>(got).Y,
                                         std::get<Clip>(got).Width, std::get<Clip>(got).Height)
                           : std::get<std::string>(got);
    EXPECT_EQ(text, tc.want) << tc.json;
  }
}

TEST(BrowserEngineConsole, LevelsPassByRankAndDragDataBecomesItems) {
  struct Case {
    std::string wanted;
    std::string level;
    bool passes;
  };
  // "verbose" is not a word the ranking knows, so it counts as info: it passes when info is wanted
  // and is held back when warning is.
  for (const auto& tc : std::vector<Case>{{"warning", "error", true},
                                          {"warning", "warning", true},
                                          {"warning", "info", false},
                                          {"warning", "debug", false},
                                          {"debug", "debug", true},
                                          {"error", "warning", false},
                                          {"info", "verbose", true},
                                          {"warning", "verbose", false}}) {
    EXPECT_EQ(ConsoleLevelPasses(tc.wanted, tc.level), tc.passes) << tc.wanted << " " << tc.level;
  }
  // The JSON type writes an object's members in key order, so "data" stands before "mimeType"
  // although it is set second.
  EXPECT_EQ(DragDataItems(Json{{"text/plain", "hi"}, {"text/uri-list", "https://a.test"}}).dump(),
            R"([{"data":"hi","mimeType":"text/plain"},{"data":"https://a.test","mimeType":"text/uri-list"}])");
  EXPECT_EQ(DragDataItems(Json::object()).dump(), "[]");
}

TEST(BrowserEngineSignIn, TheFileIsReadByItsRulesAndWrittenPrivately) {
  struct Case {
    std::string name;
    std::string text;
    bool loads;
  };
  // Each row but the first departs from the full form in one respect. The rows show that storage,
  // origin, unknown members and trailing blank lines are accepted, while a missing saved_at, a
  // repeated member, a pair of the wrong size, a second value or nesting 130 arrays deep makes the
  // load fail.
  const std::vector<Case> cases = {
      {"whole",
       R"({"site":"a.test","saved_at":"t","cookies":[{"name":"c"}],"local_storage":[["k","v"]],"origin":"https://a.test"})",
       true},
      {"no storage or origin",
       R"({"site":"a.test","saved_at":"t","cookies":[]})"
       "\n\n",
       true},
      {"other members", R"({"x":{"deep":[1]},"site":"a.test","saved_at":"t","cookies":[]})", true},
      {"no saved_at", R"({"site":"a.test","cookies":[]})", false},
      {"cookies an object", R"({"site":"a.test","saved_at":"t","cookies":{}})", false},
      {"twice", R"({"site":"a.test","site":"b","saved_at":"t","cookies":[]})", false},
      {"a pair of three", R"({"site":"a.test","saved_at":"t","cookies":[],"local_storage":[["k","v","w"]]})", false},
      {"trailing value", R"({"site":"a.test","saved_at":"t","cookies":[]} {})", false},
      {"too deep",
       R"({"site":"a.test","saved_at":"t","cookies":[)" + std::string(130, '[') + std::string(130, ']') + "]}", false},
  };
  kuv::testing::TempDir state("kuv-signin-");
  // Nothing has been saved yet, so a missing file must be an error and not an empty session.
  EXPECT_FALSE(LoadBrowserSession(state.Path(), "a.test").has_value());
  for (const auto& tc : cases) {
    fs::path folder = fs::path(state.Path()) / "browser-auth" / "a.test";
    fs::create_directories(folder);
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the load below reads it.
    std::ofstream(folder / "session.json", std::ios::trunc) << tc.text;
    EXPECT_EQ(LoadBrowserSession(state.Path(), "a.test").has_value(), tc.loads) << tc.name;
  }
  fs::remove(fs::path(state.Path()) / "browser-auth" / "a.test" / "session.json");
  // The content is that of the first case, which loads under the proper name, so the failure can
  // only come from the name.
  std::ofstream(fs::path(state.Path()) / "browser-auth" / "a.test" / "session.json.writing") << cases[0].text;
  EXPECT_FALSE(LoadBrowserSession(state.Path(), "a.test").has_value()) << "a half-made save is nothing";

  Jar jar{.Site = "b.test",
          .SavedAt = "2026-12-19T22:00:00.000000Z",
          .Cookies = {Json{{"name", "sid"}, {"value", "x"}}},
          .LocalStorage = {{"k", "v"}},
          .Origin = "https://b.test"};
  ASSERT_TRUE(WriteBrowserSession(state.Path(), jar).has_value());
  auto back = LoadBrowserSession(state.Path(), "b.test");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Cookies, jar.Cookies);
  EXPECT_EQ(back->LocalStorage, jar.LocalStorage);
  EXPECT_EQ(back->Origin, jar.Origin);
  const std::string text = ReadWholeFile(fs::path(state.Path()) / "browser-auth" / "b.test" / "session.json").value();
  // The order of the members is part of the format: "site" comes before "saved_at", which sorting
  // by key would turn round.
  EXPECT_TRUE(text.starts_with("{\n  \"site\": \"b.test\",\n  \"saved_at\": ")) << text;
  EXPECT_LT(text.find("\"cookies\""), text.find("\"local_storage\""));
  EXPECT_EQ(fs::status(fs::path(state.Path()) / "browser-auth").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(state.Path()) / "browser-auth" / "b.test").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // The file holds sign-in cookies: its owner's alone, also when an
  // interrupted save left a readable file to write into.
  const fs::path file = fs::path(state.Path()) / "browser-auth" / "b.test" / "session.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path stale = file.parent_path() / "session.json.writing";
  std::ofstream(stale) << "{";
  // The mode is set explicitly because the umask may already have taken the read bits from the new
  // file, and the check needs a file that others can read.
  fs::permissions(stale,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(WriteBrowserSession(state.Path(), jar).has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kuv::desktop::browser
