/*
 * Checks the words built around failures: what a person reads when a model's answer fails, the
 * error text taken from a tool result, the note for a tool that is not available, and the hint
 * gathered for memory. The functions are called directly on literal values. Expected strings are
 * compared whole, so a changed word, space or escape in a message has to be changed here as well.
 */
#include <gtest/gtest.h>

#include "agent/memory.h"
#include "agent/runner.h"

namespace kuv::agent {
namespace {

TEST(FailureWordsTest, SayWhatWentWrongInPlainWords) {
  struct Case {
    std::string problem;
    bool cut_off;
    std::string title;
    std::string text;
  };
  // For "unreachable" and "unknown", cut_off picks between two messages: "Answer cut off" when
  // true, a failed connection or a missing answer when false. "token_limit" reads the same either
  // way. "something new" is a kind without words of its own and must come out as "unknown" does.
  for (const Case& c : std::vector<Case>{
           {"unknown", true, "Answer cut off",
            "The connection to Acme broke in the middle of the answer. Ask again to get the rest."},
           {"unreachable", true, "Answer cut off",
            "The connection to Acme broke in the middle of the answer. Ask again to get the rest."},
           {"busy", true, "Acme is busy",
            "Acme is overloaded right now. Try again in a moment, or switch to another model."},
           {"model", false, "Model not available",
            "Acme does not offer big-1 to this account. Choose another model in the console, under Vendors."},
           {"too_long", false, "Conversation too long",
            "This conversation no longer fits in big-1. Compact it, or start a new chat."},
           {"unreachable", false, "Could not connect to Acme",
            "Check the internet connection. If Acme runs on this computer, check that it is running."},
           {"unknown", false, "No answer", "Acme did not answer. Try again in a moment."},
           {"address", false, "Acme is not at its address",
            "Something answered at the address set for Acme, but not as a model service does, so the address is "
            "wrong. Correct it in the console, under Vendors (its list of models there says what the address "
            "answered)."},
           {"something new", false, "No answer", "Acme did not answer. Try again in a moment."},
           {"token_limit", true, "Answer cut off",
            "Acme stopped the answer at the longest length it may give, so it is incomplete. Ask for a shorter "
            "answer, or split the request into smaller steps."},
           {"token_limit", false, "Answer cut off",
            "Acme stopped the answer at the longest length it may give, so it is incomplete. Ask for a shorter "
            "answer, or split the request into smaller steps."},
       }) {
    auto [title, text] = FailureWords(c.problem, "Acme", "big-1", c.cut_off);
    EXPECT_EQ(title, c.title) << c.problem;
    EXPECT_EQ(text, c.text) << c.problem;
  }
}

TEST(ResultErrorTextTest, TheErrorMemberElseTheKind) {
  // The capitalised key still matches, and its text wins over the kind in Err.
  EXPECT_EQ(ResultErrorText({.Content = R"({"Error":"no such host","success":false})", .Err = "failed"}),
            "no such host");
  // An object under "error" is not text, so the kind is given instead, as it is for the unparsable
  // content and the empty text below.
  EXPECT_EQ(ResultErrorText({.Content = R"({"error":{"code":1}})", .Err = "blocked"}), "blocked");
  EXPECT_EQ(ResultErrorText({.Content = "not json", .Err = "transient"}), "transient");
  EXPECT_EQ(ResultErrorText({.Content = R"({"error":""})", .Err = "denied"}), "denied");
}

TEST(UnavailableToolNoteTest, NamesTheTool) {
  EXPECT_EQ(
      UnavailableToolNote("x<y"),
      R"({"error":"There is no tool named x\u003cy available to you. Do not try to call it. Use only the tools you were given, or answer the person directly.","success":false})");
}

TEST(MemoryFlagTest, RememberAndToolMistakesRaiseIt) {
  MemoryFlag flag;
  NoteMemoryFlag(flag, R"({"scope":"person","note":"  prefers short answers "})");
  NoteMemoryFlag(flag, R"({"scope":"person"})");
  NoteMemoryFlag(flag, "not json");
  EXPECT_TRUE(flag.raised);
  // Of the three inputs just the first leaves a trace: its scope "person" is kept as "user" and
  // its note loses the outer spaces, while a missing note and unreadable JSON add nothing.
  EXPECT_EQ(flag.scopes, (std::vector<std::string>{"user"}));
  EXPECT_EQ(flag.hint, "prefers short answers");

  tool::Schema schema{.Name = "query", .FriendlyName = "Database query", .Description = "Runs SQL."};
  FlagToolMistake(&flag, {.Content = R"({"error":"unknown column","success":false})", .Err = "bad_arguments"}, schema);
  // The mistake adds "workspace" after "user" and puts its text on a new line below the earlier
  // hint. That text takes the friendly name, not "query", and the content's "error" member, not
  // the kind in Err.
  EXPECT_EQ(flag.scopes, (std::vector<std::string>{"user", "workspace"}));
  EXPECT_EQ(flag.hint,
            "prefers short answers\nWhile using the \"Database query\" ability you called it incorrectly and it "
            "failed. The error was: unknown column. What it does and how to call it: Runs SQL. Record a short working "
            "note on the correct way to use this ability so this mistake is not repeated.");
  FlagToolMistake(nullptr, {}, schema);  // no flag: nothing happens
}

}  // namespace
}  // namespace kuv::agent
