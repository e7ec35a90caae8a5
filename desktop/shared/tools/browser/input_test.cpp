// The actions that act on a page, on real fixture pages: the mouse, keys,
// forms, drag and drop, files given to a page, and its dialogs. Each page
// keeps what it saw in a global the test reads back.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "shared/tools/browser/testpages.h"

namespace kuv::desktop::tools {
namespace {

namespace fs = std::filesystem;
using browsertest::Describe;

// Drives the input actions against fixture pages in a real browser and checks both the action's
// answer and what the page itself recorded. Each test loads its page with Go, acts through Call,
// and reads the page's globals back through Js; Seen also empties the record of events, so each
// check starts from a clean one. Put makes files in the workspace for the tests that give files to
// a page. Within a test the steps share one page, so their order matters: later checks often build
// on the values, clicks or open dialogs that earlier ones left.
class BrowserInput : public browsertest::BrowserPages {
 protected:
  // What a page script answers.
  Json Js(const std::string& script) const {
    auto r = Call({{"action", "exec_js"}, {"script", script}});
    // A failed script gives its description instead of a result, so the comparison in the test
    // fails and shows the reason.
    return r.Ok ? (*r.Content)["js_result"] : Json(Describe(r));
  }
  // The page's record of events, emptied.
  Json Seen() const { return Js("const s = window.seen; window.seen = []; return s;"); }
  // The events of `types` only, as "type:field=value" texts.
  static std::vector<Json> Only(const Json& seen, std::initializer_list<std::string_view> types) {
    std::vector<Json> out;
    for (const auto& e : seen) {
      // The events are kept whole and in the page's order, so a test can check sequence as well as
      // fields.
      if (std::find(types.begin(), types.end(), e.value("type", "")) != types.end()) out.push_back(e);
    }
    return out;
  }
  static fs::path Work() { return work_->Path(); }
  static std::string Put(const std::string& name, const std::string& bytes) {
    const fs::path p = Work() / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(p) << bytes;
    return p.string();
  }
};

TEST_F(BrowserInput, ClickSendsItsButtonCountAndModifiers) {
  ASSERT_TRUE(Go("input.html").Ok);
  // button and detail are the DOM's own: button 0 is left and 2 is right, and detail is the click
  // count.
  struct Case {
    Json args;
    int button;
    int detail;
    bool shift;
    bool meta;
  };
  // The second case expects ControlOrMeta to arrive as meta and the unknown "Hyper" to be passed
  // over without an error. In the last, null fields act like absent ones and give a plain left
  // click.
  const Case cases[] = {
      {{{"doubleClick", true}}, 0, 2, false, false},
      {{{"modifiers", {"Shift", "ControlOrMeta", "Hyper"}}}, 0, 1, true, true},
      {{{"button", "right"}}, 2, 1, false, false},
      {{{"button", nullptr}, {"modifiers", nullptr}, {"doubleClick", nullptr}}, 0, 1, false, false},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["action"] = "click";
    // The spaces around the selector are there to show that the target is trimmed.
    args["target"] = " #target ";
    auto r = Call(args);
    ASSERT_TRUE(r.Ok) << args.dump() << " " << Describe(r);
    EXPECT_EQ((*r.Content)["clicked"], true);
    EXPECT_NE((*r.Content)["snapshot"].get<std::string>().find("Press"), std::string::npos);
    // The click also makes events of other types; only the press and the release are compared.
    auto presses = Only(Seen(), {"mousedown", "mouseup"});
    // One press and one release, both alike: a double click is not two clicks.
    ASSERT_EQ(presses.size(), 2U) << args.dump();
    EXPECT_EQ(presses[0]["type"], "mousedown");
    for (const auto& e : presses) {
      EXPECT_EQ(e["button"], c.button) << args.dump();
      EXPECT_EQ(e["detail"], c.detail) << args.dump();
      EXPECT_EQ(e["shift"], c.shift) << args.dump();
      EXPECT_EQ(e["meta"], c.meta) << args.dump();
      // Holds for the ControlOrMeta case too: it must set meta alone and not both.
      EXPECT_EQ(e["ctrl"], false) << args.dump();
    }
  }

  ASSERT_TRUE(Call({{"action", "hover"}, {"target", "#hover"}}).Ok);
  // Seen was emptied in the last round of the loop, so this one mouseover belongs to the hover.
  EXPECT_EQ(Only(Seen(), {"mouseover"}).size(), 1U);
}

TEST_F(BrowserInput, ATargetThatCannotBeUsedGetsNoMouseEvent) {
  ASSERT_TRUE(Go("input.html").Ok);
  struct Case {
    Json args;
    std::string kind;
    std::string message;
  };
  // Two kinds of refusal: "failed" when the page was asked and the element would not do,
  // "bad_arguments" when the call itself was wrong. A target of only spaces counts as none, and
  // modifiers must be a list of texts.
  const Case cases[] = {
      {{{"action", "click"}, {"target", "#hidden"}}, "failed", "it cannot be used yet: it is not visible"},
      {{{"action", "click"}, {"target", "#off"}}, "failed", "it cannot be used yet: it is not enabled"},
      {{{"action", "hover"}, {"target", "#hidden"}}, "failed", "it cannot be used yet: it is not visible"},
      {{{"action", "click"}, {"target", "#nope"}},
       "failed",
       "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control may "
       "only appear after something else."},
      {{{"action", "click"}, {"target", "   "}}, "bad_arguments", "no target, so there is nothing to click"},
      {{{"action", "hover"}}, "bad_arguments", "no target, so there is nothing to hover over"},
      {{{"action", "click"}, {"target", "#target"}, {"modifiers", {1}}},
       "bad_arguments",
       "the arguments are not the shape this tool takes"},
      {{{"action", "click"}, {"target", "#target"}, {"modifiers", "Shift"}},
       "bad_arguments",
       "the arguments are not the shape this tool takes"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    EXPECT_EQ(r.Kind, c.kind) << c.args.dump();
    EXPECT_EQ(r.Message, c.message) << c.args.dump();
  }
  // Two elements for one selector: the page's own strict-mode words.
  auto twins = Call({{"action", "click"}, {"target", ".twin"}});
  EXPECT_EQ(twins.Kind, "failed");
  // Only the key phrase is looked for; the rest of the message is the page script's own.
  EXPECT_NE(twins.Message.find("strict mode violation"), std::string::npos) << twins.Message;
  // Checked once after all the refusals: not one of them, the ambiguous selector included, left an
  // event on the page.
  EXPECT_EQ(Seen(), Json::array());
}

TEST_F(BrowserInput, PressKeyHoldsModifiersAroundTheKey) {
  ASSERT_TRUE(Go("input.html").Ok);
  // The click puts the focus on the element whose key events are recorded; the events of the click
  // itself are then thrown away.
  ASSERT_TRUE(Call({{"action", "click"}, {"target", "#keys"}}).Ok);
  (void)Seen();
  // Presses one combination and returns its key events as short lines, such as "keydown T ctrl",
  // where ctrl shows that Control was held at that moment.
  auto keys = [&](const std::string& combination) {
    auto r = Call({{"action", "press_key"}, {"key", combination}});
    EXPECT_TRUE(r.Ok) << combination << " " << Describe(r);
    std::vector<std::string> out;
    for (const auto& e : Only(Seen(), {"keydown", "keyup"})) {
      out.push_back(
          fmt::format("{} {}{}", e["type"].get<std::string>(), e["key"].get<std::string>(), e["ctrl"] ? " ctrl" : ""));
    }
    return out;
  };
  using Keys = std::vector<std::string>;
  // Modifiers go down in the order written and come up in reverse. The final keyup of Control
  // carries no ctrl, because by then the key is no longer held.
  EXPECT_EQ(keys("Control+Shift+T"), (Keys{"keydown Control ctrl", "keydown Shift ctrl", "keydown T ctrl",
                                           "keyup T ctrl", "keyup Shift ctrl", "keyup Control"}));
  // Plus is both the separator and a key: the first one here ends "Control" and the second is the
  // key pressed.
  EXPECT_EQ(keys("Control++"), (Keys{"keydown Control ctrl", "keydown + ctrl", "keyup + ctrl", "keyup Control"}));
  EXPECT_EQ(keys("+"), (Keys{"keydown +", "keyup +"}));
  auto tab = Call({{"action", "press_key"}, {"key", " Tab "}});
  ASSERT_TRUE(tab.Ok);
  // The answer names the key as it was understood, without the spaces around it.
  EXPECT_EQ((*tab.Content)["pressed"], "Tab");
  (void)Seen();

  const std::string not_a_key =
      " is not a key. A key is a single character (`a`), a key name (`Enter`, `ArrowLeft`, `F5`, `PageDown`), or a "
      "code (`KeyA`, `Digit1`), optionally with modifiers (`Control+o`, `Control+Shift+T`).";
  // Modifier names are exact, so "Ctrl" and "control" are both refused. "Control+" has nothing
  // after its separator, which makes the key an empty text.
  const std::pair<std::string, std::string> refusals[] = {
      {"Ctrl+A", "\"Ctrl\" is not a modifier key. The modifiers are Shift, Control, Alt, Meta."},
      {"control+a", "\"control\" is not a modifier key. The modifiers are Shift, Control, Alt, Meta."},
      {"Control+", "\"\"" + not_a_key},
      {"Shift+Nope", "\"Nope\"" + not_a_key},
      {"   ", "no key to press"},
  };
  for (const auto& [combination, message] : refusals) {
    auto r = Call({{"action", "press_key"}, {"key", combination}});
    EXPECT_EQ(r.Kind, "bad_arguments") << combination;
    EXPECT_EQ(r.Message, message) << combination;
  }
  // Nothing of a refused combination was pressed.
  EXPECT_EQ(Only(Seen(), {"keydown", "keyup"}).size(), 0U);
}

TEST_F(BrowserInput, TypeAtOnceSlowlyAndWithSubmit) {
  ASSERT_TRUE(Go("form.html").Ok);
  // Reads the field's value from the page, so the checks do not rest on the action's own answer.
  auto value = [&](const std::string& id) {
    return Js(fmt::format("return document.getElementById('{}').value;", id));
  };
  auto typed = Call({{"action", "type"}, {"target", "#who"}, {"text", "Ada Lovelace"}});
  ASSERT_TRUE(typed.Ok) << Describe(typed);
  EXPECT_EQ((*typed.Content)["typed"], true);
  EXPECT_EQ((*typed.Content)["submitted"], false);
  EXPECT_EQ(value("who"), "Ada Lovelace");

  ASSERT_TRUE(Call({{"action", "type"}, {"target", "#who"}, {"text", ""}}).Ok);
  // An empty text is a valid one and clears what the first call typed; leaving text out is an
  // error, as the cases below show.
  EXPECT_EQ(value("who"), "");

  // Key by key, after the field was emptied; "+" is the plus key.
  ASSERT_TRUE(Call({{"action", "type"}, {"target", "#query"}, {"text", "old"}}).Ok);
  auto slow = Call({{"action", "type"}, {"target", "#query"}, {"text", "a+B c"}, {"slowly", true}, {"submit", true}});
  ASSERT_TRUE(slow.Ok) << Describe(slow);
  EXPECT_EQ((*slow.Content)["submitted"], true);
  // Had the earlier "old" not been cleared, it would still be part of this value.
  EXPECT_EQ(value("query"), "a+B c");
  // The submit sent the form once, and none of the earlier calls, which did not ask for it, had
  // sent it.
  EXPECT_EQ(Js("return window.sent;"), 1);

  // A character the keyboard lacks stops the typing after the ones before it.
  auto accent = Call({{"action", "type"}, {"target", "#query"}, {"text", "x\xc3\xa9y"}, {"slowly", true}});
  EXPECT_EQ(accent.Kind, "failed");
  // The two bytes are one character in UTF-8, and the message must name it whole rather than byte
  // by byte.
  EXPECT_TRUE(accent.Message.starts_with("\"\xc3\xa9\" is not a key.")) << accent.Message;
  // The earlier "a+B c" was cleared and "x" typed before the failure; "y" was not reached. Slow
  // typing is not undone when it stops.
  EXPECT_EQ(value("query"), "x");

  struct Case {
    Json args;
    std::string kind;
    std::string message;
  };
  // A missing and a null text give the same advice. The last case reaches the page, whose own
  // error for a checkbox comes back as the message.
  const Case cases[] = {
      {{{"target", "#who"}}, "bad_arguments", "no text to type. Pass an empty string to clear the field."},
      {{{"target", "#who"}, {"text", nullptr}},
       "bad_arguments",
       "no text to type. Pass an empty string to clear the field."},
      {{{"target", " "}, {"text", "x"}}, "bad_arguments", "no target, so there is nothing to type into"},
      {{{"target", "#who"}, {"text", 5}}, "bad_arguments", "the arguments are not the shape this tool takes"},
      {{{"target", "#agree"}, {"text", "x"}}, "failed", "Error: Input of type \"checkbox\" cannot be filled"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["action"] = "type";
    auto r = Call(args);
    EXPECT_EQ(r.Kind, c.kind) << args.dump();
    EXPECT_EQ(r.Message, c.message) << args.dump();
  }
}

TEST_F(BrowserInput, FillFormSetsEachKindOfField) {
  ASSERT_TRUE(Go("form.html").Ok);
  // Mixes the two shapes a field may have, objects and one array. Story has no type and is filled
  // as text, " TRUE " tests trimming and case, and the extra "ignored" key does no harm though it
  // is not a text.
  const Json fields = Json::array({
      {{"target", "#who"}, {"name", "Name"}, {"type", "textbox"}, {"value", "Grace"}},
      Json::array({"#notes", "Notes", "textbox", "two\nlines"}),
      {{"target", "#story"}, {"name", "Story"}, {"value", "Once"}},
      {{"target", "#agree"}, {"name", "Agree"}, {"type", "checkbox"}, {"value", " TRUE "}},
      {{"target", "#news"}, {"name", "News"}, {"type", "checkbox"}, {"value", "true"}},  // already checked
      {{"target", "#large"}, {"name", "Large"}, {"type", "radio"}, {"value", "true"}},
      {{"target", "#colour"}, {"name", "Colour"}, {"type", "combobox"}, {"value", "Green"}, {"ignored", 1}},
  });
  auto filled = Call({{"action", "fill_form"}, {"fields", fields}});
  ASSERT_TRUE(filled.Ok) << Describe(filled);
  // Every field is named, in the order given, and News is among them although it needed no click.
  EXPECT_EQ((*filled.Content)["filled"], Json({"Name", "Notes", "Story", "Agree", "News", "Large", "Colour"}));
  // Two clicks are expected: one for Agree and one for Large. News was already checked, and the
  // text fields and the combobox are set without the mouse. Colour was picked by its label "Green"
  // and reads back as the value "g".
  EXPECT_EQ(Js("const v = (id) => document.getElementById(id);"
               "return [v('who').value, v('notes').value, v('story').textContent, v('agree').checked,"
               " v('news').checked, v('large').checked, v('small').checked, v('colour').value, window.clicks];"),
            Json({"Grace", "two\nlines", "Once", true, true, true, false, "g", 2}));

  // An unchecked wish clicks a checked box once.
  ASSERT_TRUE(Call({{"action", "fill_form"},
                    {"fields", {{{"target", "#news"}, {"name", "News"}, {"type", "checkbox"}, {"value", "yes"}}}}})
                  .Ok);
  // "yes" is not "true", so News is to be unchecked: one more click takes the count from 2 to 3.
  EXPECT_EQ(Js("return [document.getElementById('news').checked, window.clicks];"), Json({false, 3}));

  struct Case {
    Json fields;
    std::string kind;
    std::string message;
  };
  // An empty list has the right shape but nothing in it, while an object has the wrong shape. A
  // value of true without quotes is also a wrong shape, even for a checkbox. The quoted name shows
  // that the message escapes it, and "Checkbox" with a capital is handled as a text field.
  const Case cases[] = {
      {Json::array(), "bad_arguments", "no fields to fill"},
      {Json::object(), "bad_arguments", "the arguments are not the shape this tool takes"},
      {{{{"target", "#agree"}, {"name", "Agree"}, {"type", "checkbox"}, {"value", true}}},
       "bad_arguments",
       "the arguments are not the shape this tool takes"},
      {{{{"target", "#who"}, {"name", "First"}, {"value", "a"}},
        {{"target", "#nope"}, {"name", "Second \"one\""}, {"value", "b"}},
        {{"target", "#notes"}, {"name", "Third"}, {"value", "c"}}},
       "failed",
       "1 of 3 filled; \"Second \\\"one\\\"\" could not be: nothing on this page matches that. Take another snapshot: "
       "the page may have navigated, or the control may only appear after something else."},
      {{{{"target", "#who"}, {"name", "First"}, {"value", "a"}}, {{"name", "Empty"}, {"value", "b"}}},
       "bad_arguments",
       "the field \"Empty\" has no target, so there is nothing to fill"},
      {{{{"target", "#colour"}, {"name", "Colour"}, {"type", "combobox"}, {"value", "Purple"}}},
       "failed",
       "0 of 1 filled; \"Colour\" could not be: it could not be selected: error:optionsnotfound"},
      {{{{"target", "#agree"}, {"name", "Agree"}, {"type", "Checkbox"}, {"value", "true"}}},
       "failed",
       "0 of 1 filled; \"Agree\" could not be: Error: Input of type \"checkbox\" cannot be filled"},
  };
  for (const auto& c : cases) {
    auto r = Call({{"action", "fill_form"}, {"fields", c.fields}});
    EXPECT_EQ(r.Kind, c.kind) << c.fields.dump();
    EXPECT_EQ(r.Message, c.message) << c.fields.dump();
  }
  // The fields before a failing one stay set: "a" replaced "Grace" although the calls that wrote
  // it did not succeed.
  EXPECT_EQ(Js("return document.getElementById('who').value;"), "a");
}

TEST_F(BrowserInput, SelectOptionByValueAndByLabel) {
  ASSERT_TRUE(Go("form.html").Ok);
  struct Case {
    Json args;
    Json selected;
  };
  // The same list takes values and labels, even mixed in one call. The answer gives values
  // throughout: "Green" comes back as "g" and "Plum" as "plum".
  const Case cases[] = {
      {{{"target", "#colour"}, {"values", {"b"}}}, Json({"b"})},
      {{{"target", "#colour"}, {"values", {"Green"}}}, Json({"g"})},
      {{{"target", "#fruit"}, {"values", {"apple", "Plum"}}}, Json({"apple", "plum"})},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["action"] = "select_option";
    auto r = Call(args);
    ASSERT_TRUE(r.Ok) << args.dump() << " " << Describe(r);
    EXPECT_EQ((*r.Content)["selected"], c.selected) << args.dump();
  }
  // The empty list, the missing target and the plain text in place of a list are turned down on
  // the arguments alone; only "Purple" is looked up in the page.
  EXPECT_EQ(Call({{"action", "select_option"}, {"target", "#colour"}, {"values", Json::array()}}).Message,
            "no values to select");
  EXPECT_EQ(Call({{"action", "select_option"}, {"values", {"b"}}}).Message,
            "no target, so there is nothing to select in");
  EXPECT_EQ(Call({{"action", "select_option"}, {"target", "#colour"}, {"values", "b"}}).Message,
            "the arguments are not the shape this tool takes");
  EXPECT_EQ(Call({{"action", "select_option"}, {"target", "#colour"}, {"values", {"Purple"}}}).Message,
            "it could not be selected: error:optionsnotfound");
}

TEST_F(BrowserInput, DragPressesOnOneElementAndLetsGoOnTheOther) {
  ASSERT_TRUE(Go("input.html").Ok);
  // The unknown "other" argument is passed over rather than refused.
  auto dragged = Call({{"action", "drag"}, {"startTarget", "#from"}, {"endTarget", "#to"}, {"other", 1}});
  ASSERT_TRUE(dragged.Ok) << Describe(dragged);
  EXPECT_EQ((*dragged.Content)["dragged"], true);
  EXPECT_TRUE(dragged.Content->contains("snapshot"));
  Json moves = Js("return window.moves;");
  std::vector<std::string> seen;
  for (const auto& m : moves) {
    // The number is the DOM's buttons field, the set of buttons held during the event: 1 is the
    // left one and 0 is none. That is why the mouseup shows 0.
    seen.push_back(
        fmt::format("{} {} {}", m["type"].get<std::string>(), m["on"].get<std::string>(), m["buttons"].get<int>()));
  }
  // The move onto the end goes twice, to the same point.
  EXPECT_EQ(seen, (std::vector<std::string>{"mousemove from 0", "mousedown from 1", "mousemove to 1", "mousemove to 1",
                                            "mouseup to 0"}));

  // A blank end is refused before either element is looked up, so it does not matter whether "e4"
  // exists.
  EXPECT_EQ(Call({{"action", "drag"}, {"startTarget", "e4"}, {"endTarget", "   "}}).Message,
            "dragging needs both startTarget and endTarget, so there is somewhere to drag from and somewhere to drag "
            "to");
  EXPECT_EQ(Call({{"action", "drag"}, {"startTarget", 5}, {"endTarget", "#to"}}).Message,
            "the arguments are not the shape this tool takes");
  (void)Js("window.moves = []; return 0;");
  auto missing = Call({{"action", "drag"}, {"startTarget", "#nope"}, {"endTarget", "#to"}});
  EXPECT_EQ(missing.Kind, "failed");
  // The record was emptied just before, so 0 means that a start which is not found sends no mouse
  // event, not even a move.
  EXPECT_EQ(Js("return window.moves.length;"), 0);
}

TEST_F(BrowserInput, DropGivesDataAndTheWorkspacesFiles) {
  // Both files lie in the workspace folder, the place the path check allows.
  const std::string a = Put("drop/a.txt", "first");
  const std::string b = Put("drop/b.txt", "second");
  ASSERT_TRUE(Go("drop.html").Ok);
  auto data = Call({{"action", "drop"}, {"target", "#zone"}, {"data", {{"text/plain", "hello"}}}});
  ASSERT_TRUE(data.Ok) << Describe(data);
  EXPECT_EQ((*data.Content)["files"], 0);
  EXPECT_EQ((*data.Content)["kinds"], Json({"text/plain"}));
  // The page's own view of the drop: the text under its type, and no files.
  EXPECT_EQ(Js("return window.dropped;"), Json({{"data", {{"text/plain", "hello"}}}, {"files", Json::array()}}));

  auto files = Call({{"action", "drop"}, {"target", "#zone"}, {"paths", {a, b}}});
  ASSERT_TRUE(files.Ok) << Describe(files);
  EXPECT_EQ((*files.Content)["files"], 2);
  // Files add nothing to kinds, which lists the types of the data alone.
  EXPECT_EQ((*files.Content)["kinds"], Json::array());
  EXPECT_EQ(Js("return window.dropped.files;"), Json({"a.txt", "b.txt"}));

  struct Case {
    Json args;
    std::string message;
  };
  // The first case is wrong twice, a blank target and a relative path, and shows that the target
  // is checked first. A call with neither paths nor data is refused, and so is a path outside the
  // workspace, even an absolute one.
  const Case cases[] = {
      {{{"target", "  "}, {"paths", {"relative"}}}, "no target, so there is nothing to drop onto"},
      {{{"target", "#zone"}}, "At least one of \"paths\" or \"data\" must be provided."},
      {{{"target", "#zone"}, {"data", {{"text/plain", 1}}}}, "the arguments are not the shape this tool takes"},
      {{{"target", "#zone"}, {"paths", {"relative/a.txt"}}},
       "relative/a.txt is not an absolute path, and a browser is given absolute ones"},
      {{{"target", "#zone"}, {"paths", {"/etc/hostname"}}},
       "/etc/hostname is outside this workspace's folder, and a browser is only given files from there"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["action"] = "drop";
    auto r = Call(args);
    EXPECT_EQ(r.Kind, "bad_arguments") << args.dump();
    EXPECT_EQ(r.Message, c.message) << args.dump();
  }
}

// A page's file field waits for files; only the workspace's reach it.
TEST_F(BrowserInput, FileUploadAnswersTheChooser) {
  const std::string a = Put("up/a.txt", "first");
  const std::string b = Put("up/b.txt", "second");
  // One link leads out of the workspace and the other to a file within it. Both links lie inside,
  // so only following them tells the two apart.
  fs::create_symlink("/etc/hostname", Work() / "up" / "host-link");
  fs::create_symlink(a, Work() / "up" / "a-link");
  ASSERT_TRUE(Go("drop.html").Ok);
  // The answer expected from any other action while a chooser is open; the test uses it to see
  // whether one is still waiting.
  const std::string pending =
      "the page is waiting on a file chooser and nothing else can happen until it is answered. Use action "
      "file_upload to answer it.";
  // Clicks the field and returns once the chooser is known to be waiting. An ASSERT in a lambda
  // ends only the lambda, so the test itself goes on after a failure here.
  auto open_chooser = [&](const std::string& field) {
    auto r = Call({{"action", "click"}, {"target", field}});
    ASSERT_TRUE(r.Ok) << Describe(r);
    if (r.Content->contains("opened")) {
      EXPECT_EQ((*r.Content)["opened"], "a file chooser");
      return;
    }
    // The browser may tell of the chooser just after the click answered;
    // the next call finds it waiting.
    bool waiting = false;
    // Tries up to 100 times with 20 ms between, about two seconds of sleep at most. The snapshot
    // serves as the probe, since it is refused as soon as the chooser waits.
    for (int i = 0; i < 100 && !waiting; ++i) {
      waiting = Call({{"action", "snapshot"}}).Message == pending;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(waiting);
  };

  open_chooser("#one");
  // Refused paths leave the chooser waiting for a corrected call.
  const std::pair<std::string, std::string> refusals[] = {
      {"relative/name.txt", "relative/name.txt is not an absolute path, and a browser is given absolute ones"},
      {"/etc/hostname",
       "/etc/hostname is outside this workspace's folder, and a browser is only given files from there"},
      {(Work() / "up/host-link").string(),
       (Work() / "up/host-link").string() +
           " is outside this workspace's folder, and a browser is only given files from there"},
      {(Work() / "up").string(), (Work() / "up").string() + " is a folder, not a file"},
      {(Work() / "up/none").string(), (Work() / "up/none").string() + " cannot be read: No such file or directory"},
      {(fs::path(dir_->Path()) / "workspace.json").string(),
       (fs::path(dir_->Path()) / "workspace.json").string() +
           " is outside this workspace's folder, and a browser is only given files from there"},
  };
  for (const auto& [path, message] : refusals) {
    auto r = Call({{"action", "file_upload"}, {"paths", {path}}});
    EXPECT_EQ(r.Kind, "bad_arguments") << path;
    EXPECT_EQ(r.Message, message) << path;
    // Asked after every refusal, to prove that the chooser outlives each of them and not just the
    // last.
    EXPECT_EQ(Call({{"action", "snapshot"}}).Message, pending) << path;
  }
  // Two files for a field of one: refused, and the chooser is gone.
  auto two = Call({{"action", "file_upload"}, {"paths", {a, b}}});
  EXPECT_EQ(two.Kind, "bad_arguments");
  EXPECT_EQ(two.Message, "this field takes one file and 2 were given");
  // The same call with one good file now finds nothing to answer, so the chooser has to be opened
  // again below.
  EXPECT_EQ(Call({{"action", "file_upload"}, {"paths", {a}}}).Message,
            "file_upload answers something the page is waiting on, and this page is not waiting on anything.");

  open_chooser("#one");
  auto one = Call({{"action", "file_upload"}, {"paths", {(Work() / "up/a-link").string()}}});
  ASSERT_TRUE(one.Ok) << Describe(one);
  // The answer repeats the path as it was given, not the file the link leads to.
  EXPECT_EQ((*one.Content)["uploaded"], Json({(Work() / "up/a-link").string()}));
  EXPECT_TRUE(one.Content->contains("snapshot"));

  // A screenshot of the browser's own may go back to a page, after the
  // workspace's files, in the order given.
  auto shot = Call({{"action", "take_screenshot"}});
  ASSERT_TRUE(shot.Ok) << Describe(shot);
  // The path comes from the action's answer, so the test need not know where screenshots are kept.
  const std::string picture = (*shot.Content)["path"];
  open_chooser("#many");
  auto many = Call({{"action", "file_upload"}, {"paths", {b, a, picture}}});
  ASSERT_TRUE(many.Ok) << Describe(many);
  // "one" still holds the earlier upload, under the link's own name rather than a.txt. "many"
  // keeps the order of the call: b before a, then the picture.
  EXPECT_EQ(Js("return window.chosen;"),
            Json({{"one", {"a-link"}}, {"many", {"b.txt", "a.txt", fs::path(picture).filename().string()}}}));
}

TEST_F(BrowserInput, DialogsAcceptedDismissedAndAnswered) {
  ASSERT_TRUE(Go("dialogs.html").Ok);
  // The click must answer although the dialog holds the page up; it reports what opened instead of
  // waiting for the page.
  auto open_dialog = [&](const std::string& button, const std::string& waiting) {
    auto r = Call({{"action", "click"}, {"target", button}});
    ASSERT_TRUE(r.Ok) << Describe(r);
    EXPECT_EQ((*r.Content)["opened"], waiting);
  };
  open_dialog("#alert", "a alert dialog saying \"hello there\"");
  // A missing and a null accept get the same question back, while a value of the wrong type is a
  // shape error. None of these may close the dialog, as the valid call after the loop still needs
  // it.
  const std::pair<Json, std::string> refusals[] = {
      {Json::object(), "say whether to accept the dialog: accept is true or false"},
      {{{"accept", nullptr}}, "say whether to accept the dialog: accept is true or false"},
      {{{"accept", "yes"}}, "the arguments are not the shape this tool takes"},
      {{{"accept", true}, {"promptText", 3}}, "the arguments are not the shape this tool takes"},
  };
  for (const auto& [args, message] : refusals) {
    Json a = args;
    a["action"] = "handle_dialog";
    auto r = Call(a);
    EXPECT_EQ(r.Kind, "bad_arguments") << a.dump();
    EXPECT_EQ(r.Message, message) << a.dump();
  }
  auto alerted = Call({{"action", "handle_dialog"}, {"accept", true}});
  ASSERT_TRUE(alerted.Ok) << Describe(alerted);
  EXPECT_EQ((*alerted.Content)["handled"], "alert");
  EXPECT_EQ((*alerted.Content)["message"], "hello there");
  EXPECT_EQ((*alerted.Content)["accepted"], true);
  EXPECT_TRUE(alerted.Content->contains("snapshot"));
  // The page sets this after its alert returns, so it also shows that the page's script went on.
  EXPECT_EQ(Js("return window.answer;"), "alerted");

  open_dialog("#confirm", "a confirm dialog saying \"sure?\"");
  // A promptText for a dialog that takes no text, and is dismissed besides, does not make the call
  // fail.
  ASSERT_TRUE(Call({{"action", "handle_dialog"}, {"accept", false}, {"promptText", "ignored"}}).Ok);
  // confirm gives the page false when dismissed.
  EXPECT_EQ(Js("return window.answer;"), false);

  open_dialog("#prompt", "a prompt dialog saying \"your name?\"");
  auto named = Call({{"action", "handle_dialog"}, {"accept", true}, {"promptText", "Ada"}});
  ASSERT_TRUE(named.Ok) << Describe(named);
  // handled and message describe the dialog that was answered; the text typed into it is checked
  // on the page instead.
  EXPECT_EQ((*named.Content)["handled"], "prompt");
  EXPECT_EQ((*named.Content)["message"], "your name?");
  EXPECT_EQ(Js("return window.answer;"), "Ada");

  // Accepted with no text: no text is sent, and the browser gives the
  // page an empty one rather than the prompt's default.
  open_dialog("#prompt", "a prompt dialog saying \"your name?\"");
  ASSERT_TRUE(Call({{"action", "handle_dialog"}, {"accept", true}}).Ok);
  // The earlier answer was "Ada", so the empty text can only come from this second prompt.
  EXPECT_EQ(Js("return window.answer;"), "");
}

}  // namespace
}  // namespace kuv::desktop::tools
