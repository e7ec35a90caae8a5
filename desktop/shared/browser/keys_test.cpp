// The keyboard layout and key events built from Playwright's tables, the
// override folder, and the page script that wraps the automation script.
#include "shared/browser/keys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "shared/browser/inject.h"
#include "testing/scopedenv.h"
#include "testing/tempdir.h"

namespace kuv::desktop::browser {
namespace {

// Each case resolves a name together with the modifiers held, then compares the serialized
// key-down parameters with an exact string. The comparison is on text, so field order, empty
// strings and empty lists count as well as the values.
TEST(BrowserEngineKeys, TheLayoutResolvesKeysToTheEventsChromiumExpects) {
  // Pins the number of names in the table, so an entry gained or lost is noticed even when no case
  // below uses it.
  EXPECT_EQ(KeyboardLayoutNames().size(), 212U);
  struct Case {
    std::string name;
    std::vector<std::string> held;
    std::string down;  // the key-down parameters, or "none" for an unknown name
  };
  // Modifiers add up as bits: Control 2, Meta 4, Shift 8, so Shift with Control gives 10. Shift
  // alone still types text, while Control or Meta empties the text and turns the type into
  // rawKeyDown. "A" with nothing held gives the shifted key but modifiers 0, because the mask
  // comes from the held list and not from the name. Both "\n" and "\r" resolve to Enter. Names are
  // case-sensitive, so "control" and "KEYA" are unknown.
  const std::vector<Case> cases = {
      {"a",
       {},
       R"({"autoRepeat":false,"code":"KeyA","commands":[],"isKeypad":false,"key":"a","location":0,"modifiers":0,"text":"a","type":"keyDown","unmodifiedText":"a","windowsVirtualKeyCode":65})"},
      {"a",
       {"Shift"},
       R"({"autoRepeat":false,"code":"KeyA","commands":[],"isKeypad":false,"key":"A","location":0,"modifiers":8,"text":"A","type":"keyDown","unmodifiedText":"A","windowsVirtualKeyCode":65})"},
      {"a",
       {"Shift", "Control"},
       R"({"autoRepeat":false,"code":"KeyA","commands":["moveToBeginningOfParagraphAndModifySelection"],"isKeypad":false,"key":"A","location":0,"modifiers":10,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":65})"},
      {"A",
       {},
       R"({"autoRepeat":false,"code":"KeyA","commands":[],"isKeypad":false,"key":"A","location":0,"modifiers":0,"text":"A","type":"keyDown","unmodifiedText":"A","windowsVirtualKeyCode":65})"},
      {"a",
       {"Meta"},
       R"({"autoRepeat":false,"code":"KeyA","commands":["selectAll"],"isKeypad":false,"key":"a","location":0,"modifiers":4,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":65})"},
      {"Enter",
       {},
       R"({"autoRepeat":false,"code":"Enter","commands":[],"isKeypad":false,"key":"Enter","location":0,"modifiers":0,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})"},
      {"\n",
       {},
       R"({"autoRepeat":false,"code":"Enter","commands":[],"isKeypad":false,"key":"Enter","location":0,"modifiers":0,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})"},
      {"\r",
       {},
       R"({"autoRepeat":false,"code":"Enter","commands":[],"isKeypad":false,"key":"Enter","location":0,"modifiers":0,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})"},
      {"Backspace",
       {},
       R"({"autoRepeat":false,"code":"Backspace","commands":["deleteBackward"],"isKeypad":false,"key":"Backspace","location":0,"modifiers":0,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":8})"},
      {"Shift",
       {"Shift"},
       R"({"autoRepeat":false,"code":"ShiftLeft","commands":[],"isKeypad":false,"key":"Shift","location":1,"modifiers":8,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":16})"},
      {"Numpad0",
       {},
       R"({"autoRepeat":false,"code":"Numpad0","commands":[],"isKeypad":true,"key":"Insert","location":3,"modifiers":0,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":45})"},
      {"Numpad0",
       {"Shift"},
       R"({"autoRepeat":false,"code":"Numpad0","commands":[],"isKeypad":true,"key":"0","location":3,"modifiers":8,"text":"0","type":"keyDown","unmodifiedText":"0","windowsVirtualKeyCode":45})"},
      {"0",
       {},
       R"({"autoRepeat":false,"code":"Digit0","commands":[],"isKeypad":false,"key":"0","location":0,"modifiers":0,"text":"0","type":"keyDown","unmodifiedText":"0","windowsVirtualKeyCode":48})"},
      {"ControlOrMeta",
       {},
       R"({"autoRepeat":false,"code":"MetaLeft","commands":[],"isKeypad":false,"key":"Meta","location":1,"modifiers":0,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":91})"},
      {"z",
       {"Meta", "Shift"},
       R"({"autoRepeat":false,"code":"KeyZ","commands":["redo"],"isKeypad":false,"key":"Z","location":0,"modifiers":12,"text":"","type":"rawKeyDown","unmodifiedText":"","windowsVirtualKeyCode":90})"},
      {"control", {}, "none"},
      {"KEYA", {}, "none"},
      {"", {}, "none"},
  };
  for (const auto& tc : cases) {
    auto key = ParseKeyCombo(tc.name, tc.held);
    // An unknown name gives an empty optional, so the case must end here, before the key is
    // dereferenced.
    if (tc.down == "none") {
      EXPECT_FALSE(key.has_value()) << tc.name;
      continue;
    }
    ASSERT_TRUE(key.has_value()) << tc.name;
    EXPECT_EQ(DescribeKey(true, *key, tc.held).dump(), tc.down) << tc.name;
    // The key-up event is built from the same key and held list, but has to leave out the fields
    // that only mean something on the way down: text, editing commands and the keypad flag.
    Json up = DescribeKey(false, *key, tc.held);
    EXPECT_EQ(up["type"], "keyUp");
    EXPECT_FALSE(up.contains("text") || up.contains("commands") || up.contains("isKeypad")) << tc.name;
  }
  auto shift = ParseKeyCombo("Shift", {});
  ASSERT_TRUE(shift.has_value());
  // KeyCode on the parsed key is separate from the code sent in the event: Shift has 160 here,
  // while its key-down case above sends 16.
  EXPECT_EQ(shift->KeyCode, 160);
  auto numpad = ParseKeyCombo("Numpad0", {"Shift"});
  ASSERT_TRUE(numpad.has_value());
  // With Shift held, Numpad0 switches to its digit and KeyCode becomes 96, yet the event in the
  // table above still reports 45.
  EXPECT_EQ(numpad->KeyCode, 96);
  // ControlOrMeta counts as Meta here, so the mask is 4 + 8 = 12.
  EXPECT_EQ(ModifierMask({"ControlOrMeta", "Shift"}), 12U);
  // A name that is no known modifier adds no bit: Alt gives 1 and "Hyper" nothing.
  EXPECT_EQ(ModifierMask({"Alt", "Hyper"}), 1U);
}

// One bad entry or stray character discards the whole layout instead of leaving a partial one. The
// inputs are an array at the top level, a fractional keyCode, a null key, text after the closing
// brace and an unclosed object.
TEST(BrowserEngineKeys, ALayoutTextThatDoesNotReadEmptiesTheTable) {
  for (std::string text : {"[1]", R"({"KeyA":{"keyCode":1.5,"key":"a"}})", R"({"KeyA":{"key":null}})", "{} x", "{"}) {
    EXPECT_TRUE(BuildKeyboardLayout(text).empty()) << text;
  }
  // An unknown field such as "extra" does not make the text unreadable, whatever its type.
  auto one = BuildKeyboardLayout(R"({"KeyQ":{"keyCode":81,"key":"q","shiftKey":"Q","extra":[1]}})");
  EXPECT_EQ(one.size(), 3U);  // the code, the key and the shifted key
}

// The steps depend on their order: the built-in text is taken first as the reference, then the
// folder is blank, then set but without the file, then holding a file, then holding a changed
// file.
TEST(BrowserEngineKeys, TheAutomationScriptIsWrappedAndTheOverrideFolderReplacesIt) {
  std::string built_in = InjectedScriptSource();
  EXPECT_EQ(built_in, InjectedScriptSource());
  // Pins the size of the embedded script, so replacing that script means updating this number too.
  EXPECT_EQ(BuiltInInjectedScript().size(), 311009U);
  // The wrapper is a function called at once, with a local module object for the script to hang
  // its exports on. Nothing but the returned instance reaches the page, as window.__kuvInjected.
  EXPECT_TRUE(built_in.starts_with("window.__kuvInjected = (() => {\n  const module = {};\n"));
  // The tail calls module.exports.InjectedScript() to get the class, then constructs it with the
  // page's global object and these options. An override file must therefore export a function that
  // returns a class.
  EXPECT_TRUE(
      built_in.ends_with("\n  return new (module.exports.InjectedScript())(globalThis, "
                         R"({"browserName":"chromium","customEngines":[],"isUnderTest":false,"isUtilityWorld":false,)"
                         R"("sdkLanguage":"javascript","shouldPrependErrorPrefix":false,"stableRafCount":1,)"
                         R"("testIdAttributeName":"data-testid"});)"
                         "\n})();"));
  {
    // A value of only spaces counts as no folder at all: the built-in script is used and nothing
    // is written to stderr. The block ends this setting before the real folder is set.
    kuv::testing::ScopedEnv blank("KUV_BROWSER_JS_DIR", "   ");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(InjectedScriptSource(), built_in);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  kuv::testing::TempDir dir("kuv-browser-js-");
  kuv::testing::ScopedEnv set("KUV_BROWSER_JS_DIR", dir.Path());
  const std::string file = dir.Path() + "/injectedScript.js";
  ::testing::internal::CaptureStderr();
  // The folder exists but the file has not been written yet, so the call falls back to the
  // built-in script and reports it.
  EXPECT_EQ(InjectedScriptSource(), built_in);
  std::string said = ::testing::internal::GetCapturedStderr();
  // Only the start and end of the message are compared, because the reason between the parentheses
  // is not fixed by this test.
  EXPECT_TRUE(said.starts_with(fmt::format("browser: injectedScript.js could not be read from {} (", file))) << said;
  EXPECT_TRUE(said.ends_with("); using the one built in\n")) << said;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(file) << "module.exports.InjectedScript = () => class {};";
  ::testing::internal::CaptureStderr();
  std::string replaced = InjectedScriptSource();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), fmt::format("browser: using injectedScript.js from {}\n", file));
  // The override goes through the same wrapper as the built-in script, so the file holds only the
  // module text.
  EXPECT_TRUE(
      replaced.starts_with("window.__kuvInjected = (() => {\n  const module = {};\n"
                           "module.exports.InjectedScript = () => class {};\n  return new"))
      << replaced.substr(0, 200);
  // Opening the stream again truncates the file. The next result has to differ, which shows that
  // the file is read on each call and not cached.
  std::ofstream(file) << "changed";
  EXPECT_NE(InjectedScriptSource(), replaced);
}

}  // namespace
}  // namespace kuv::desktop::browser
