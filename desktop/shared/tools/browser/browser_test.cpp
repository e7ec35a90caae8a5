// The browser tool on real pages: fixture pages served on loopback under
// two names (127.0.0.1 and localhost), one headless Chromium for the whole
// program, every call made as the link makes it.
#include "shared/tools/browser/browser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "shared/browser/supervise.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/testpages.h"
#include "shared/tools/mod/runner.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"

namespace kuv::desktop::tools {
namespace {

namespace fs = std::filesystem;
using browsertest::Describe;

// Drives the tool with JSON arguments and checks its answers: Content when a call succeeds, Kind
// and Message when it is refused or fails. Many tests load a fixture page with Go and then act on
// it through Call, so a later step works on the page, dialog or tab that an earlier step left for
// the same conversation_. Tables of cases cover the argument checks. Tests that need finer control
// reach past Call to PageRegistry, BrowserToolLimits or RunLocalTool. Many messages are compared
// word for word, so rewording one in the tool needs the same edit here.
class BrowserTool : public browsertest::BrowserPages {};

// Both refusals of an unusable action print this list, and they are compared whole, so the order
// and the separators count as much as the names.
constexpr std::string_view kAllActions =
    "navigate, navigate_back, snapshot, take_screenshot, click, type, fill_form, press_key, select_option, hover, "
    "drag, drop, file_upload, wait_for, resize, tabs, handle_dialog, console_messages, network_requests, "
    "network_request, exec_js, save_session, forget_session, close";

// First in the program: nothing has started the browser yet.
TEST_F(BrowserTool, EntryRefusesWhatIsNoActionAndClosesWithoutABrowser) {
  // Read before the call and compared after it, so the check holds whether or not a browser runs:
  // closing must not start one.
  const bool running = browser::BrowserSupervisor::Process().RunningPid().has_value();
  auto closed = Call({{"action", "close"}});
  ASSERT_TRUE(closed.Ok);
  // Closing with nothing open is a success that says false, not a failure.
  EXPECT_EQ(*closed.Content, Json({{"closed", false}}));
  EXPECT_EQ(browser::BrowserSupervisor::Process().RunningPid().has_value(), running);

  // Arguments that are no object, an action that is no string and a blank action are all answered
  // like a missing action. A word that is there but unknown is quoted back instead; "Click" shows
  // that case matters.
  const std::string none = fmt::format("no action, so there is nothing to do. The actions are {}.", kAllActions);
  struct Case {
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {Json::object(), none},
      {Json("snapshot"), none},
      {Json{{"action", 3}}, none},
      {Json{{"action", "   "}}, none},
      {Json{{"action", "Click"}},
       fmt::format("\"Click\" is not one of this browser's actions. They are {}.", kAllActions)},
  };
  for (const auto& c : cases) {
    // Called directly, so that the arguments arrive exactly as written, among them one that is no
    // JSON object.
    auto r = RunBrowserTool(c.args);
    EXPECT_EQ(r.Kind, "bad_arguments") << c.args.dump();
    EXPECT_EQ(r.Message, c.message) << c.args.dump();
  }
  EXPECT_EQ(ConversationOf(Json{{"conversation", 7}}), 7);
  EXPECT_EQ(ConversationOf(Json{{"conversation", 1.5}}), 0);
  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer. It must give
  // 0 and not wrap round to a negative conversation.
  EXPECT_EQ(ConversationOf(Json{{"conversation", Json::number_unsigned_t(1) << 63U}}), 0);
}

TEST_F(BrowserTool, EntryGatesOnWhatThePageWaitsOnAndOnAGonePage) {
  ASSERT_TRUE(Go("alert.html").Ok);
  // With no prompt open, an action that only answers prompts is a mistake of the caller, hence
  // bad_arguments.
  auto upload = Call({{"action", "file_upload"}});
  EXPECT_EQ(upload.Kind, "bad_arguments");
  EXPECT_EQ(upload.Message,
            "file_upload answers something the page is waiting on, and this page is not waiting on anything.");

  // The script opens the alert, and the watcher answers before the script can.
  auto opened = Call({{"action", "exec_js"}, {"script", "alert('x'); return 1;"}});
  ASSERT_TRUE(opened.Ok) << Describe(opened);
  // PagePrompt builds this text from "a ", the dialog's type and its message in JSON quotes, so
  // the type "alert" gives exactly these words.
  EXPECT_EQ((*opened.Content)["opened"], "a alert dialog saying \"x\"");
  EXPECT_EQ((*opened.Content)["note"],
            "that worked, and the page has stopped to ask something. Nothing else can happen until it is answered: "
            "use action handle_dialog.");
  auto blocked = Call({{"action", "snapshot"}});
  // The kind is "failed" and not "bad_arguments": the same snapshot call would do once the dialog
  // is answered.
  EXPECT_EQ(blocked.Kind, "failed");
  EXPECT_EQ(blocked.Message,
            "the page is waiting on a alert dialog saying \"x\" and nothing else can happen until it is answered. Use "
            "action handle_dialog to answer it.");
  // Closing has to work while the alert is still open. It also clears the way for the second half,
  // which needs a page that waits on nothing.
  ASSERT_TRUE(Call({{"action", "close"}}).Ok);

  // A reason recorded for the conversation refuses one action; navigate passes it.
  ASSERT_TRUE(Go("page.html").Ok);
  // The reason is planted by hand while the page is in fact still open, so the refusal below can
  // only come from the note.
  browser::PageRegistry::Process().NotePageGone(conversation_, browser::PageGoneReason::kMadeRoom);
  auto refused = Call({{"action", "snapshot"}});
  EXPECT_EQ(refused.Kind, "bad_arguments");
  EXPECT_EQ(refused.Message, fmt::format("{}, so there is nothing here now. Navigate again to carry on.",
                                         browser::PageGoneText(browser::PageGoneReason::kMadeRoom)));
  // The same call passes now, because the refusal above used the reason up.
  EXPECT_TRUE(Call({{"action", "snapshot"}}).Ok);
  browser::PageRegistry::Process().NotePageGone(conversation_, browser::PageGoneReason::kMadeRoom);
  EXPECT_TRUE(Go("page.html").Ok);
  // Had navigate merely passed the reason and left it in place, this snapshot would be the one
  // refused.
  EXPECT_TRUE(Call({{"action", "snapshot"}}).Ok);
}

TEST_F(BrowserTool, EntryGivesTwoCallsAtOnceTwoPagesTheLaterCurrent) {
  ASSERT_TRUE(Go("page.html").Ok);
  // The pause of 1 s keeps the conversation's page in use on another thread while the snapshot
  // below asks for one.
  auto first = std::thread([&] { EXPECT_TRUE(Call({{"action", "wait_for"}, {"time", 1}}).Ok); });
  // 300 ms gives the thread time to take the page first, and leaves about 700 ms of its pause for
  // the second call to run in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT: a failed ASSERT returns from the test, and destroying a std::thread
  // that was not joined ends the program.
  EXPECT_TRUE(Call({{"action", "snapshot"}}).Ok);
  first.join();
  Json tabs = Tabs();
  // The second call did not wait for the busy page but got one of its own, which is listed last
  // and is the current one.
  ASSERT_EQ(tabs.size(), 2U) << tabs.dump();
  EXPECT_FALSE(tabs[0]["current"]);
  EXPECT_TRUE(tabs[1]["current"]);
  // Both pages were given back: the current one serves the next call.
  EXPECT_TRUE(Call({{"action", "snapshot"}}).Ok);
  // Still two: the call above reused a page and opened no third.
  EXPECT_EQ(Tabs().size(), 2U);
}

// The link drops a call while its action runs: the page is free again
// once the action has stopped, for the conversation's next call.
TEST_F(BrowserTool, EntryLeavesTheBrowserPageOfAnAbandonedCallFree) {
  ASSERT_TRUE(Go("page.html").Ok);
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  // This request does not go through Call, so the conversation has to be written into the
  // arguments here.
  Request request{.Tool = "browser",
                  .Args = Json{{"action", "wait_for"}, {"time", 1}, {"conversation", conversation_}},
                  .Call = "",
                  .Resume = false};
  auto raced = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        // The operator || ends with whichever side finishes first and cancels the other. Index 0
        // would be the tool's answer and index 1 is the timer: 200 ms against a pause of 1 s.
        auto first = co_await (RunLocalTool(request) || soon.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
      },
      asio::use_future);
  // Runs the race on this thread and returns when no work is left, so the future is ready when it
  // is read below.
  io.run();
  ASSERT_TRUE(raced.get());  // the call was given up before it answered
  bool free = false;
  // The action may still be in its pause of 1 s, so the page is polled: 300 tries with 10 ms
  // between them allow about 3 s.
  for (int i = 0; i < 300 && !free; ++i) {
    // The lease lives only as long as this if statement, so the test does not keep the page it has
    // just found free.
    if (auto lease = browser::PageRegistry::Process().AcquireCurrentPage(conversation_)) free = true;
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(free);
  // One tab means that the abandoned call's page is still there and that no second one was opened
  // in its place.
  EXPECT_EQ(Tabs().size(), 1U);
}

TEST_F(BrowserTool, TabsReadTheirOperationAndIndex) {
  struct Case {
    Json args;
    std::string kind;
    std::string message;
  };
  // Operations are matched by case, and a blank one counts as missing. An index of -1 or 1.5 has
  // the wrong shape, while an index left out gets a message of its own. Closing without tabs is
  // "failed", because those arguments are in order.
  const Case cases[] = {
      {{{"operation", "List"}},
       "bad_arguments",
       "\"List\" is not one of the tab operations. They are list, new, close, select."},
      {{{"operation", " "}},
       "bad_arguments",
       "no operation, so there is nothing to do. They are list, new, close, select."},
      {{{"operation", "select"}, {"tab", -1}}, "bad_arguments", "the arguments are not the shape this tool takes"},
      {{{"operation", "select"}, {"tab", 1.5}}, "bad_arguments", "the arguments are not the shape this tool takes"},
      {{{"operation", "select"}}, "bad_arguments", "Tab index is required"},
      {{{"operation", "close"}}, "failed", "there are no tabs open"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["action"] = "tabs";
    auto r = Call(args);
    EXPECT_EQ(r.Kind, c.kind) << args.dump();
    EXPECT_EQ(r.Message, c.message) << args.dump();
  }
  // The spaces round the word are trimmed, and a conversation without tabs gets an empty list and
  // no error.
  auto listed = Call({{"action", "tabs"}, {"operation", " list "}});
  ASSERT_TRUE(listed.Ok);
  EXPECT_EQ((*listed.Content)["tabs"], Json::array());
}

TEST_F(BrowserTool, TabsOpenSelectAndClosePages) {
  auto opened = Call({{"action", "tabs"}, {"operation", "new"}, {"url", Url("page.html")}});
  ASSERT_TRUE(opened.Ok) << Describe(opened);
  // Without an address the new tab shows about:blank, and it becomes the current one, as the
  // checks below rely on.
  ASSERT_TRUE(Call({{"action", "tabs"}, {"operation", "new"}}).Ok);
  Json tabs = Tabs();
  ASSERT_EQ(tabs.size(), 2U);
  EXPECT_EQ(tabs[0]["title"], "Plain page");
  EXPECT_TRUE(tabs[1]["current"]);

  // Tabs are numbered from 0, so with two open the index 2 is the first one past the end.
  auto beyond = Call({{"action", "tabs"}, {"operation", "select"}, {"tab", 2}});
  EXPECT_EQ(beyond.Message, "there is no tab 2: 2 open, numbered from 0");

  // The same address with a trailing "/" is the open tab, made current.
  auto again = Call({{"action", "tabs"}, {"operation", "new"}, {"url", Url("page.html/")}});
  ASSERT_TRUE(again.Ok) << Describe(again);
  EXPECT_EQ((*again.Content)["note"],
            "that address was already open, so that tab is now the current one rather than a second copy of it.");
  EXPECT_TRUE((*again.Content)["tabs"][0]["current"]);
  EXPECT_EQ((*again.Content)["tabs"].size(), 2U);

  // Without an index the current tab is closed. The step before made that tab 0, the fixture page,
  // so about:blank is what remains and it becomes current.
  auto closed = Call({{"action", "tabs"}, {"operation", "close"}});
  ASSERT_TRUE(closed.Ok);
  ASSERT_EQ((*closed.Content)["tabs"].size(), 1U);
  EXPECT_EQ((*closed.Content)["tabs"][0]["url"], "about:blank");
  EXPECT_TRUE((*closed.Content)["tabs"][0]["current"]);
}

// A plain TEST without the fixture: TargetSelector and AddSnapshotField only work on their
// arguments and need no page.
TEST(BrowserToolSnapshot, TargetsAndTheCutOfALongSnapshot) {
  // Only a small "e" followed by nothing but digits becomes a reference. The other targets pass as
  // selectors, and each result carries its JSON quotes.
  const std::pair<std::string, std::string> targets[] = {
      {" e12 ", "\"aria-ref=e12\""}, {"E12", "\"E12\""}, {"e12x", "\"e12x\""}, {"e", "\"e\""}, {"#a b", "\"#a b\""}};
  for (const auto& [target, selector] : targets) EXPECT_EQ(TargetSelector(target), selector) << target;

  // Exactly at the limit nothing is cut, and the absence of snapshot_complete is what says so.
  const std::string exact(kSnapshotBytes, 'a');
  Json whole = AddSnapshotField(Json::object(), exact);
  EXPECT_EQ(whole["snapshot"], exact);
  EXPECT_FALSE(whole.contains("snapshot_complete"));
  // A two-byte character across the limit is left out whole.
  const std::string over = std::string(kSnapshotBytes - 1, 'a') + "\xc3\xa9";
  Json cut = AddSnapshotField(Json::object(), over);
  EXPECT_EQ(cut["snapshot"], std::string(kSnapshotBytes - 1, 'a'));
  EXPECT_EQ(cut["snapshot_complete"], false);
  // A snapshot that is no string, such as the null for an element not found, becomes an empty
  // text.
  EXPECT_EQ(AddSnapshotField(Json::object(), 5)["snapshot"], "");
}

TEST_F(BrowserTool, SnapshotAndHistory) {
  // Nothing has been opened yet, and going back is still a success, with moved false. The whole
  // content is compared, so no snapshot may come with it.
  auto fresh = Call({{"action", "navigate_back"}});
  ASSERT_TRUE(fresh.Ok) << Describe(fresh);
  EXPECT_EQ(*fresh.Content, Json({{"moved", false}, {"note", "there is nothing to go back to on this page"}}));

  auto went = Go("page.html");
  ASSERT_TRUE(went.Ok) << Describe(went);
  EXPECT_EQ((*went.Content)["title"], "Plain page");
  EXPECT_NE((*went.Content)["snapshot"].get<std::string>().find("Hello from the fixture"), std::string::npos);

  auto shot = Call({{"action", "snapshot"}, {"target", "#go"}});
  ASSERT_TRUE(shot.Ok) << Describe(shot);
  EXPECT_NE((*shot.Content)["snapshot"].get<std::string>().find("button"), std::string::npos);
  // The message names the target without the spaces it was given with.
  EXPECT_EQ(Call({{"action", "snapshot"}, {"target", " #nope "}}).Message, "nothing on this page matches #nope");
  EXPECT_EQ(Call({{"action", "snapshot"}, {"depth", -1}}).Kind, "bad_arguments");

  // A move of the fragment alone comes back on navigatedWithinDocument.
  ASSERT_TRUE(Go("page.html#part").Ok);
  auto back = Call({{"action", "navigate_back"}});
  ASSERT_TRUE(back.Ok) << Describe(back);
  EXPECT_EQ((*back.Content)["url"], Url("page.html"));

  auto big = Go("big");
  ASSERT_TRUE(big.Ok) << Describe(big);
  EXPECT_EQ((*big.Content)["snapshot_complete"], false);
  // At most and not exactly the limit, because the cut may step back to the start of a character.
  EXPECT_LE((*big.Content)["snapshot"].get<std::string>().size(), kSnapshotBytes);
}

TEST_F(BrowserTool, ConsoleMessagesByLevelAndDocument) {
  ASSERT_TRUE(Go("console.html").Ok);
  // A failed call is returned as one line that describes it, so that a mismatch below shows the
  // reason. Called with {}, args is a JSON null, which turns into an object when the action is
  // set.
  auto texts = [&](Json args) {
    args["action"] = "console_messages";
    auto r = Call(args);
    std::vector<std::string> out;
    if (!r.Ok) return std::vector<std::string>{Describe(r)};
    for (const auto& m : (*r.Content)["messages"]) out.push_back(m["text"]);
    return out;
  };
  using Lines = std::vector<std::string>;
  // Without a level the debug line is left out. A level takes in the more serious ones, so "error"
  // gives one line and "debug" gives all four.
  EXPECT_EQ(texts({}), (Lines{"an error", "a warning", "some info"}));
  EXPECT_EQ(texts({{"level", "error"}}), (Lines{"an error"}));
  EXPECT_EQ(texts({{"level", "debug"}}), (Lines{"an error", "a warning", "some info", "a debug line"}));
  EXPECT_EQ(Call({{"action", "console_messages"}, {"level", "Warning"}}).Message,
            "\"Warning\" is not a level. They are error, warning, info, debug.");

  // The earlier document's lines are left out unless all are asked for.
  ASSERT_TRUE(Go("page.html").Ok);
  EXPECT_EQ(texts({}), Lines{});
  EXPECT_EQ(texts({{"all", true}}), (Lines{"an error", "a warning", "some info"}));
  // The field is absent, not zero, while nothing has been dropped.
  EXPECT_FALSE(Call({{"action", "console_messages"}}).Content->contains("dropped"));

  ASSERT_TRUE(Go("many-lines.html").Ok);
  auto many = Call({{"action", "console_messages"}});
  ASSERT_TRUE(many.Ok);
  EXPECT_EQ((*many.Content)["messages"].size(), 1000U);
  EXPECT_EQ((*many.Content)["messages"][0]["text"], "line 1");
  // Lines of earlier documents stay in the page's record, as "all" showed above, so further
  // console output in the steps before can change this count.
  EXPECT_EQ((*many.Content)["dropped"], "5 older console lines were dropped to stay within what a page keeps");
}

TEST_F(BrowserTool, NetworkRequestsAndTheirBodies) {
  ASSERT_TRUE(Go("requests.html").Ok);
  // The page makes requests after it has loaded. Waiting for its window.done puts them on record
  // before they are listed.
  ASSERT_TRUE(Call({{"action", "exec_js"}, {"script", "await window.done; return true;"}}).Ok);
  auto listed = Call({{"action", "network_requests"}});
  ASSERT_TRUE(listed.Ok) << Describe(listed);
  const Json& requests = (*listed.Content)["requests"];
  // The number of a request is not known beforehand, so it is looked up by the end of its address.
  // The optional tells "not found" from index 0.
  std::optional<uint64_t> json_index;
  bool missing = false;
  for (const auto& r : requests) {
    const std::string url = r["url"];
    if (url.ends_with("data.json")) json_index = r["index"];
    if (url.ends_with("missing.json")) missing = r["status"] == 404;
  }
  ASSERT_TRUE(json_index) << requests.dump();
  EXPECT_TRUE(missing);
  // Its style and its picture; the recorder counts the document's own
  // request with the page it replaced.
  EXPECT_EQ((*listed.Content)["hidden_static"], 2);
  EXPECT_EQ((*listed.Content)["note"], "2 static requests not shown; pass static: true to see them.");

  // The filter picks the picture out of the static requests that were hidden above; its index
  // serves the body check further down.
  auto all = Call({{"action", "network_requests"}, {"static", true}, {"filter", "pixel"}});
  ASSERT_EQ((*all.Content)["requests"].size(), 1U);
  const uint64_t image = (*all.Content)["requests"][0]["index"];
  // The filter is read as a pattern: "(" opens a group that is not closed and is refused as an
  // argument.
  EXPECT_EQ(Call({{"action", "network_requests"}, {"filter", "("}}).Kind, "bad_arguments");

  // When one part is named it comes back alone under "body". Without a part, as for the picture
  // below, the answer describes the whole request.
  auto body = Call({{"action", "network_request"}, {"index", *json_index}, {"part", "response-body"}});
  ASSERT_TRUE(body.Ok);
  EXPECT_EQ((*body.Content)["body"], "{\"answer\": 42}\n");
  auto picture = Call({{"action", "network_request"}, {"index", image}});
  ASSERT_TRUE(picture.Ok);
  // Picture bytes are not text, so the body is carried as base64.
  EXPECT_TRUE((*picture.Content)["responseBody"].contains("base64")) << picture.Content->dump();
  EXPECT_EQ((*picture.Content)["mimeType"], "image/png");

  EXPECT_EQ(Call({{"action", "network_request"}, {"index", 700}}).Message,
            "there is no request 700. Use network_requests to see which numbers there are.");
  EXPECT_EQ(Call({{"action", "network_request"}, {"index", 1}, {"part", "body"}}).Message,
            "\"body\" is not a part of a request. They are request-headers, request-body, response-headers, "
            "response-body.");
}

TEST_F(BrowserTool, WaitForTextShownGoneAndThePauseCeiling) {
  ASSERT_TRUE(Go("page.html").Ok);
  // With both conditions given there is one answer, and "waited" names the text that appeared.
  auto both = Call({{"action", "wait_for"}, {"text", "saved"}, {"textGone", "Saving"}});
  ASSERT_TRUE(both.Ok) << Describe(both);
  EXPECT_EQ((*both.Content)["waited"], "saved");
  // A blank text counts as not given, so there is nothing left to wait for.
  EXPECT_EQ(Call({{"action", "wait_for"}, {"text", "   "}}).Message, "Either time, text or textGone must be provided");

  // The limits are shared by the whole program. They are put back before the first ASSERT that
  // follows, since a failed one would return and leave later tests with a ceiling of 1 s.
  const auto kept = BrowserToolLimits();
  BrowserToolLimits().Ceiling = std::chrono::seconds(1);
  auto capped = Call({{"action", "wait_for"}, {"time", 4.5}});
  auto absent = Call({{"action", "wait_for"}, {"text", "never \"here\""}});
  BrowserToolLimits() = kept;
  ASSERT_TRUE(capped.Ok);
  // "waited" repeats the time asked for, and "capped" is the field that tells of the ceiling.
  EXPECT_EQ((*capped.Content)["waited"], "4.5s");
  EXPECT_EQ((*capped.Content)["capped"], "asked to wait 4.5s, which is longer than the 1s ceiling");
  // The text is quoted as JSON, so its own quotation marks come back with backslashes.
  EXPECT_EQ(absent.Message, "\"never \\\"here\\\"\" did not appear within 1s");
  // A negative time is not refused, and being below the ceiling it is not reported as capped.
  auto negative = Call({{"action", "wait_for"}, {"time", -1}});
  EXPECT_EQ((*negative.Content)["waited"], "-1s");
  EXPECT_FALSE(negative.Content->contains("capped"));
}

TEST_F(BrowserTool, ScreenshotsLandInTheStateFolder) {
  ASSERT_TRUE(Go("panel.html").Ok);
  struct Case {
    Json args;
    std::string ending;
  };
  // The end of the file name tells what was taken: "element" with a target, "page" without one,
  // even for a clip. The type is trimmed, and it also sets the extension.
  const Case cases[] = {
      {Json::object(), "-page.png"},
      {{{"fullPage", true}}, "-page.png"},
      {{{"clip", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 40}}}}, "-page.png"},
      {{{"type", " jpeg "}}, "-page.jpeg"},
      {{{"target", "#item"}}, "-element.png"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["action"] = "take_screenshot";
    auto r = Call(args);
    ASSERT_TRUE(r.Ok) << args.dump() << " " << Describe(r);
    const std::string path = (*r.Content)["path"];
    EXPECT_TRUE(path.ends_with(c.ending)) << path;
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_->Path()) / "browser-screenshots");
    EXPECT_GT(fs::file_size(path), 0U);
  }
  // The element's panel was scrolled for the picture and put back.
  auto element = Call({{"action", "take_screenshot"}, {"target", "#item"}});
  ASSERT_TRUE(element.Ok);
  EXPECT_TRUE((*element.Content)["scrolled"].get<std::string>().starts_with("Scrolled the panel div#list "))
      << element.Content->dump();
  // Reads the panel's own scroll position after the picture; 0 is where it stood before.
  auto top = Call({{"action", "exec_js"}, {"script", "return document.getElementById('list').scrollTop;"}});
  EXPECT_EQ((*top.Content)["js_result"], 0);

  // These are refused for what they ask: an unknown format, two options that exclude each other,
  // and a clip that starts at x 5000 on a page 800 wide.
  const std::pair<Json, std::string> refusals[] = {
      {{{"type", "JPEG"}}, "\"JPEG\" is not a format a screenshot is taken in: png (the default) or jpeg"},
      {{{"fullPage", true}, {"target", "e4"}}, "fullPage cannot be used with element screenshots."},
      {{{"fullPage", true}, {"clip", {{"x", 5000}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "Clipped area is either empty or outside the resulting image: the page is 800 by 3119 pixels"},
  };
  for (const auto& [args, message] : refusals) {
    Json a = args;
    a["action"] = "take_screenshot";
    auto r = Call(a);
    EXPECT_EQ(r.Kind, "bad_arguments") << a.dump();
    // The page's height depends on the browser's fonts: only its start is fixed.
    EXPECT_TRUE(r.Message.starts_with(message.substr(0, message.find(" 800 ")))) << r.Message;
  }
}

TEST_F(BrowserTool, ExecJsAndResize) {
  ASSERT_TRUE(Go("page.html").Ok);
  auto two = Call({{"action", "exec_js"}, {"script", "return 1 + 1"}});
  ASSERT_TRUE(two.Ok) << Describe(two);
  EXPECT_EQ((*two.Content)["js_result"], 2);
  EXPECT_TRUE(two.Content->contains("snapshot"));
  // An error thrown by a script that ran is a result, so the call succeeds and carries it in
  // __error. A script that does not parse never ran, so that call fails.
  auto thrown = Call({{"action", "exec_js"}, {"script", "throw new Error('x')"}});
  ASSERT_TRUE(thrown.Ok);
  EXPECT_TRUE((*thrown.Content)["js_result"]["__error"].get<std::string>().starts_with("Error: x"));
  auto broken = Call({{"action", "exec_js"}, {"script", "if (true) {"}});
  EXPECT_EQ(broken.Kind, "failed");
  EXPECT_TRUE(broken.Message.starts_with("that script could not run: SyntaxError: ")) << broken.Message;
  // The engine's description can run over several lines; only the first belongs in the message.
  EXPECT_EQ(broken.Message.find('\n'), std::string::npos);
  EXPECT_EQ(Call({{"action", "exec_js"}, {"script", "  "}}).Message, "no script to run");

  // Fractions are dropped, not rounded: 640.9 becomes 640.
  auto sized = Call({{"action", "resize"}, {"width", 640.9}, {"height", 480.2}});
  ASSERT_TRUE(sized.Ok) << Describe(sized);
  EXPECT_EQ((*sized.Content)["width"], 640);
  EXPECT_EQ((*sized.Content)["height"], 480);
  EXPECT_EQ(Call({{"action", "resize"}, {"width", 800}}).Message, "resizing needs both a width and a height");
  // 0.5 is below 1 and would leave no whole pixel.
  EXPECT_EQ(Call({{"action", "resize"}, {"width", 0.5}, {"height", 600}}).Message,
            "a width and a height are both at least 1");
}

// The person's files and the gateway's own door stay shut to an agent;
// every other local address opens.
TEST_F(BrowserTool, AddressesAnAgentMayOpen) {
  ASSERT_TRUE(Go("page.html").Ok);
  const std::string gateway = gateway_->URL("");
  const std::string gateway_port = std::to_string(gateway_->Port());
  struct Case {
    std::string address;
    bool opens;
  };
  const Case cases[] = {
      {"file:///etc/hostname", false},
      {"javascript:alert(1)", false},
      {gateway + "/v1/auth/local", false},
      {"http://localhost:" + gateway_port + "/v1/auth/local", false},
      {"http://[::1]:" + gateway_port + "/", false},
      {"http://2130706433:" + gateway_port + "/", false},
      {"HTTP://LOCALHOST.:" + gateway_port + "/apps/../v1/auth/local", false},
      {"http://localhost:" + gateway_port + "/apps/%2e%2e/v1/auth/local", false},
      {gateway + "/apps/workshop/", true},
      {Url("page.html", "localhost"), true},
      {"https://example.test/", true},
  };
  for (const auto& c : cases) {
    // RefuseAddress judges the address and gives back a message or nothing, so example.test is
    // never loaded here.
    auto refused = RefuseAddress(c.address);
    EXPECT_EQ(!refused.has_value(), c.opens) << c.address;
    if (refused) {
      // The message repeats the address as it was given, not in a resolved form.
      EXPECT_EQ(*refused, c.address + " is not an address the browser opens for an agent");
    }
  }
  // The same rule has to hold on both ways to open an address, navigate and a new tab.
  auto file = Call({{"action", "navigate"}, {"url", "file:///etc/hostname"}});
  EXPECT_EQ(file.Kind, "bad_arguments");
  EXPECT_EQ(Call({{"action", "tabs"}, {"operation", "new"}, {"url", gateway + "/v1/auth/local"}}).Kind,
            "bad_arguments");
  // The allowed part of the gateway is really loaded here, and its title shows that the gateway
  // answered.
  auto door = Call({{"action", "navigate"}, {"url", gateway + "/apps/x"}});
  ASSERT_TRUE(door.Ok) << Describe(door);
  EXPECT_EQ((*door.Content)["title"], "gateway");
  auto other = Go("page.html");
  EXPECT_TRUE(other.Ok);
  EXPECT_EQ(Call({{"action", "navigate"}, {"url", "  "}}).Message, "no URL to navigate to");
  // An address of the wrong type is a matter of shape, while a blank one is a string and gets its
  // own message.
  EXPECT_EQ(Call({{"action", "navigate"}, {"url", 5}}).Message, "the arguments are not the shape this tool takes");
}

}  // namespace
}  // namespace kuv::desktop::tools
