/*
 * Exercises the personal-computer tools end to end without a real link: a scripted machine and a
 * scripted picture reader are handed to the tools, and the tests look at both what comes back and
 * what was sent. A test sets the machine's answer or the reader's refusal, builds a call, runs a
 * validator or handler on it, then reads the recorded calls. Those records grow with each call, so
 * checks on the last entry or the count depend on the order of the steps before them. JSON is
 * mostly compared after parsing, so key order does not matter, while error sentences and approval
 * prompts must match to the letter.
 */
#include "tools/machine/computer.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/jsonenc.h"

namespace kuv::tools::machine {
namespace {

using base::Context;
using base::Json;

// The person's computer as the tools see it: what it announced and how it
// answers, with every call it was sent.
class Computer final : public Machines {
 public:
  // Without a value it stands for a device nothing is known of, which differs from an empty map: a
  // device that announced no tools. Runs and Known both answer from it, so a test cannot make the
  // two disagree.
  std::optional<std::map<std::string, int, std::less<>>> known;
  // Holds either the computer's own answer, which may itself be a refusal, or a failure of the
  // link. It stays in force for each later call until a test replaces it.
  base::Result<CallResult> answer = CallResult{.OK = true, .Content = "{}"};
  struct Sent {
    std::string tool, args, shown;
    size_t limit;
  };
  std::vector<Sent> sent;

  std::optional<std::map<std::string, int, std::less<>>> Runs(int64_t, std::string_view) override { return known; }
  std::optional<std::map<std::string, int, std::less<>>> Known(int64_t, std::string_view) override { return known; }
  base::Result<CallResult> Call(const Context&, int64_t, std::string_view, std::string_view tool, size_t limit,
                                std::string_view args, std::string_view shown) override {
    // The record puts the limit last, while Call takes it right after the tool name; the braces
    // fill Sent in its own field order. The views are copied into strings because the caller's
    // text need not outlive the call.
    sent.push_back({std::string(tool), std::string(args), std::string(shown), limit});
    return answer;
  }
};

// Plays the reader of pictures and documents. An empty refusal lets a file type through, and
// Upload picks its outcome from the file's id: a PDF, a file no longer kept, or a small PNG for
// other ids.
class Pictures final : public Reader {
 public:
  std::string refusal;
  base::Result<std::string> Read(const Context&, int64_t, std::string_view instructions, Picture p) override {
    // Keeps the byte count instead of the bytes, so one string shows name, type, size and
    // instructions together, such as "shot.png/png/8/count".
    read.push_back(p.Name + "/" + p.Type + "/" + std::to_string(p.Data.size()) + "/" + std::string(instructions));
    return std::string("a cat");
  }
  std::string Readable(const Context&, int64_t, std::string_view) override { return refusal; }
  base::Result<Uploaded> Upload(const Context&, int64_t, int64_t, std::string_view id, bool) override {
    if (id == "f-pdf") return Uploaded{Picture{"scan.pdf", "pdf", ""}, ""};
    // The second field carries the sentence for a file that cannot be had; the call itself still
    // succeeds. Tests expect that sentence to reach the tool's error unchanged.
    if (id == "f-gone") return Uploaded{{}, "f-gone is no longer kept"};
    return Uploaded{Picture{"cat.png", "png", "PNG"}, ""};
  }
  std::vector<std::string> read;
};

// The session number, 12, differs on purpose from the 4 in the default owner, so a result shows
// which one was used: a session's conversation comes out as 12, while owner "agent:7" gives -7.
tool::Call CallOf(std::string args, std::string owner = "session:4") {
  tool::Call c;
  c.WorkspaceID = 3;
  c.UserID = 9;
  c.SessionID = 12;
  c.DeviceID = "mac";
  c.Owner = tool::Owner(std::move(owner));
  c.Args = std::move(args);
  return c;
}

// The reference points into the given vector, so the vector must outlive its use. An unknown name
// throws, which ends the test as a failure instead of handing back a wrong tool.
const tool::Tool& Named(const std::vector<tool::Tool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.Schema.Name == name) return t;
  }
  throw std::runtime_error("no tool " + std::string(name));
}

// Covers values the caller put in itself: workspace 1 and conversation 2 are replaced by 3 and 12,
// and other keys stay. Empty arguments count as an empty object, while an array passes through
// untouched.
TEST(Stamped, TheServerSaysWhichWorkspaceAndConversation) {
  struct Case {
    std::string args, owner, want;
  } cases[] = {
      {R"({"path":"a"})", "session:4", R"({"path":"a","conversation":12,"workspace":3})"},
      {R"({"workspace":1,"conversation":2,"x":1})", "session:4", R"({"x":1,"conversation":12,"workspace":3})"},
      {"", "session:4", R"({"conversation":12,"workspace":3})"},
      {"{}", "agent:7", R"({"conversation":-7,"workspace":3})"},
      {"[]", "session:4", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json::parse(Stamped(CallOf(c.args, c.owner))), Json::parse(c.want)) << c.args;
  tool::Call none = CallOf("{}");
  // A zero number means there is none, so neither key is added and the object stays empty instead
  // of naming workspace 0.
  none.SessionID = 0;
  none.WorkspaceID = 0;
  EXPECT_EQ(Stamped(none), "{}");
}

// Two layers can fail: the computer may answer with a refusal, or the link may give no answer.
// Both come back as a successful Result whose Err holds the kind. "denied" turns into "blocked",
// "bad_arguments" is kept, and the other failures tried here end as "failed".
TEST(Dispatch, TheComputersAnswerBecomesTheToolResult) {
  struct Case {
    std::string name;
    base::Result<CallResult> answer;
    std::string kind, text;  // text: the error sentence, or the content
  } cases[] = {
      {"an answer", CallResult{.OK = true, .Content = R"({"os":"macOS"})"}, "", R"({"os":"macOS"})"},
      {"denied", CallResult{.Kind = "denied", .Message = "the person said no"}, "blocked", "the person said no"},
      {"bad arguments", CallResult{.Kind = "bad_arguments", .Message = "no path"}, "bad_arguments", "no path"},
      {"another kind", CallResult{.Kind = "io", .Message = "disk full"}, "failed", "disk full"},
      {"stopped", base::Fail(base::ErrCanceled), "failed", "this turn was stopped before your computer answered"},
      {"not linked", base::Fail(ErrNotConnected), "failed", "the chat application is not connected on this computer"},
      {"no answer", base::Fail(ErrNoAnswer), "failed", "your computer did not answer in time"},
      {"something else", base::Fail("the link broke"), "failed", "your computer could not do that: the link broke"},
  };
  Computer computer;
  // One handler serves all the cases. It holds a pointer to the computer, not a copy, so each new
  // answer set in the loop is seen by the next call.
  auto h = Dispatch(&computer, "machine_info", kAnswerLimit, "About this computer");
  for (const auto& c : cases) {
    computer.answer = c.answer;
    auto r = h(Context::Background(), CallOf("{}"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Err, c.kind) << c.name;
    if (c.kind.empty()) {
      EXPECT_EQ(r->Content, c.text) << c.name;
    } else {
      // A failure's content is an object with the sentence under "error"; a success passes the
      // computer's content on as it came.
      EXPECT_EQ(Json::parse(r->Content)["error"], c.text) << c.name;
    }
  }
  EXPECT_EQ(computer.sent.back().shown, "About this computer");
  EXPECT_EQ(computer.sent.back().limit, kAnswerLimit);

  // Nothing is sent from outside the chat application, or without a link.
  computer.sent.clear();
  tool::Call outside = CallOf("{}");
  outside.DeviceID.clear();
  auto r = h(Context::Background(), outside);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->Content)["error"],
            "this ability works in the chat application, on your own computer, and this conversation is not in one");
  EXPECT_TRUE(computer.sent.empty());
  // A handler can be built with no machines at all; the null pointer is met only when it is
  // called, and ends in an error the model can read.
  r = Dispatch(nullptr, "browser", kAnswerLimit, "Browser")(Context::Background(), CallOf("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->Content)["error"], "this installation cannot reach a personal computer");
}

TEST(Offers, OnlyTheVersionThisServerSpeaks) {
  Computer computer;
  // No announcement has been set yet, so the result is an empty map, not a map full of false.
  EXPECT_TRUE(Offers(&computer, 9, "mac").empty());
  EXPECT_TRUE(Offers(nullptr, 9, "mac").empty());
  computer.known = std::map<std::string, int, std::less<>>{{"terminal", 2}, {"read_file", 2}, {"browser", 6}};
  // An empty device id yields nothing even though this computer would answer for it, since it
  // ignores the id.
  EXPECT_TRUE(Offers(&computer, 9, "").empty());
  auto offers = Offers(&computer, 9, "mac");
  // Each declared tool has an entry, offered or not. This must be checked before the lookups
  // below, because operator[] on a map adds a false entry for a missing name and would hide the
  // gap.
  EXPECT_EQ(offers.size(), Tools(nullptr, nullptr).size());
  // Announced at 2, which is not the version spoken for the terminal, so it counts as not offered;
  // read_file at the same number matches. machine_info was not announced at all and is false too.
  EXPECT_FALSE(offers["terminal"]);
  EXPECT_TRUE(offers["read_file"]);
  EXPECT_FALSE(offers["browser"]);
  EXPECT_FALSE(offers["machine_info"]);
}

// The check follows what the call would really do. Status and stop run nothing, so a command
// beside them is ignored; input takes precedence over command, so only the input is held to the
// policy. Arguments that cannot be read are refused even under a denylist.
TEST(Terminal, WhatRunsIsWhatIsChecked) {
  cmdpolicy::Policy denylist{.Mode = "denylist", .Denied = "rm"};
  struct Case {
    std::string name, args;
    cmdpolicy::Policy policy;
    bool refused;
  } cases[] = {
      {"status under an empty allowlist", R"({"status":true})", {}, false},
      {"stop under an empty allowlist", R"({"stop":true,"command":"rm -rf /"})", {}, false},
      {"a command under an empty allowlist", R"({"command":"ls"})", {}, true},
      {"a denied command", R"({"command":"rm x"})", denylist, true},
      {"a permitted command", R"({"command":"ls"})", denylist, false},
      {"input checks the input only", R"({"input":"ls","command":"rm x"})", denylist, false},
      {"denied input", R"({"input":"rm x","command":"ls"})", denylist, true},
      {"unreadable", R"({"command":5})", denylist, true},
  };
  for (const auto& c : cases) EXPECT_EQ(!CheckTerminal(c.policy, c.args).empty(), c.refused) << c.name;

  // Bound, the terminal sends as its owner; unbound it refuses everything.
  Computer computer;
  auto tools = Tools(&computer, nullptr);
  tool::Loadout loadout;
  // The entry has to exist first, since BindTerminal replaces a terminal already in the loadout
  // and does not add one.
  loadout.Handlers["terminal"] = Named(tools, "terminal").Handle;
  auto r = loadout.Handlers["terminal"](Context::Background(), CallOf(R"({"command":"ls"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "blocked");
  EXPECT_TRUE(computer.sent.empty());
  BindTerminal(&computer, tool::Owner("agent:5"), loadout, denylist);
  // The handler is looked up again because binding put a new one in the map. The call still says
  // "session:4", yet the sent conversation is -5: the bound owner, agent 5, wins over the call's
  // own.
  r = loadout.Handlers["terminal"](Context::Background(), CallOf(R"({"command":"ls"})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Failed()) << r->Content;
  ASSERT_EQ(computer.sent.size(), 1u);
  EXPECT_EQ(Json::parse(computer.sent[0].args)["conversation"], -5);
}

// Before any card: a line the policy refuses is refused then and there,
// and the card of one it lets run names the command, destructive only when
// it is among the dangerous commands.
TEST(Terminal, TheCardSaysWhatRunsAndARefusedLineNeverGetsOne) {
  const cmdpolicy::Policy defaults{.Mode = "denylist"};
  const cmdpolicy::Policy no_git_push{.Mode = "denylist", .Denied = "git push"};
  // Allowed names stand one to a line. Both ls and pwd are listed, yet "ls; pwd" is refused, so an
  // allowlist judges the line as a whole and not just its parts.
  const cmdpolicy::Policy allow_ls{.Mode = "allowlist", .Allowed = "ls\npwd"};
  struct Case {
    std::string name, args;
    cmdpolicy::Policy policy;
    bool runs;
    std::string risk, prompt;
  } cases[] = {
      {"echo", R"({"command":"echo hello"})", defaults, true, "",
       "This runs \"echo hello\" in a terminal on your computer. Read it before you allow it."},
      {"a dangerous command another list lets run", R"({"command":"cd /tmp && rm -rf build"})", no_git_push, true,
       "destructive_action",
       "This runs \"cd /tmp && rm -rf build\" in a terminal on your computer. It is among the commands that erase "
       "things, write over disks, take the machine down or change who may use it, and what it does may not be "
       "undone. Read it before you allow it."},
      {"a name put together when it runs", R"({"command":"$(echo rm) x"})", allow_ls, false, "", ""},
      {"two commands under an allowlist", R"({"command":"ls; pwd"})", allow_ls, false, "", ""},
      {"a denied command", R"({"command":"git push origin"})", no_git_push, false, "", ""},
      {"input", R"({"input":"yes"})", defaults, true, "",
       "This types \"yes\" into what is running in the terminal on your computer. Read it before you allow it."},
      {"status", R"({"status":true})", allow_ls, true, "read_only",
       "This reports what the terminals of this conversation are doing. It changes nothing."},
  };
  for (const auto& c : cases) {
    // A fresh computer for each case, so the check that nothing was sent speaks of that case
    // alone.
    Computer computer;
    tool::Loadout loadout;
    // The tools are a temporary here; the handler is copied into the loadout before the statement
    // ends, so nothing points into the vanished list.
    loadout.Handlers["terminal"] = Named(Tools(&computer, nullptr), "terminal").Handle;
    BindTerminal(&computer, tool::Owner("agent:5"), loadout, c.policy);
    // Binding installs a validator as well as a handler. Using at() makes a missing validator
    // throw instead of calling an empty one.
    const tool::Validation v = loadout.Validators.at("terminal")(Context::Background(), CallOf(c.args));
    EXPECT_EQ(v.OK, c.runs) << c.name;
    EXPECT_TRUE(computer.sent.empty()) << c.name;
    if (!c.runs) {
      EXPECT_EQ(v.Result.Err, "blocked") << c.name;
      continue;
    }
    // "unchanged" stands in for a risk that was not set. An ordinary command expects the empty
    // string, so the validator must set the risk to empty and not merely leave it out.
    EXPECT_EQ(v.Risk.value_or("unchanged"), c.risk) << c.name;
    EXPECT_EQ(v.ApprovalPrompt, c.prompt) << c.name;
  }
}

// A path is judged by its ending and an upload by what the reader reports of it, so a wrong type
// is turned away before the computer is asked. A file no longer kept is "failed", not
// "bad_arguments", as the call itself was well formed.
TEST(ReadImage, ArgumentsAndUploadsAreCheckedBeforeAnythingIsAsked) {
  Computer computer;
  Pictures pictures;
  auto tools = Tools(&computer, &pictures);
  const tool::Tool& image = Named(tools, "read_image");
  struct Case {
    std::string args, kind, error;
  } cases[] = {
      {R"({"path":"a.png","file":"f1"})", "bad_arguments",
       "give path or file, not both: a picture on the computer, or one the person uploaded"},
      {"{}", "bad_arguments", "path or file is required: the picture to read"},
      {"[1]", "bad_arguments", "the arguments are not an object with a path or a file"},
      {R"({"path":"doc.pdf"})", "bad_arguments", "doc.pdf is a PDF: read it with read_file"},
      {R"({"path":"notes.txt"})", "bad_arguments",
       "notes.txt is not a picture: read_image reads PNG, JPG, GIF, WebP and HEIC files"},
      {R"({"file":"f-pdf"})", "bad_arguments",
       "scan.pdf is not a picture: read_image reads PNG, JPG, GIF, WebP and HEIC files"},
      {R"({"file":"f-gone"})", "failed", "f-gone is no longer kept"},
  };
  for (const auto& c : cases) {
    tool::Validation v = image.Validate(Context::Background(), CallOf(c.args));
    EXPECT_FALSE(v.OK) << c.args;
    EXPECT_EQ(v.Result.Err, c.kind) << c.args;
    EXPECT_EQ(Json::parse(v.Result.Content)["error"], c.error) << c.args;
  }
  EXPECT_TRUE(computer.sent.empty());

  tool::Validation uploaded = image.Validate(Context::Background(), CallOf(R"({"file":"f1"})"));
  EXPECT_TRUE(uploaded.OK);
  // An uploaded picture needs no approval: the person already gave it, and reading it does not
  // touch the computer.
  EXPECT_TRUE(uploaded.ApprovalWaived);
  // Set only after the upload has been validated, so it bears on the path below alone. A type no
  // model can read is "blocked" before a fetch is made.
  pictures.refusal = "no model is set up to read .png files: the Gateway's file rules name none for them";
  tool::Validation refused = image.Validate(Context::Background(), CallOf(R"({"path":"shot.png"})"));
  EXPECT_EQ(refused.Result.Err, "blocked");
  EXPECT_TRUE(computer.sent.empty());
}

TEST(ReadImage, APictureOnTheComputerIsFetchedWholeAndReadHere) {
  Computer computer;
  Pictures pictures;
  auto tools = Tools(&computer, &pictures);
  const tool::Tool& image = Named(tools, "read_image");
  // Eight bytes: one for the escape, three letters and four dots. The first case announces 8 and
  // the second 9 for the same data, so the decoded length falls one short and the picture is
  // rejected.
  const std::string bytes = "\x89PNG....";
  struct Case {
    std::string name;
    int64_t size;
    std::string error;  // empty: read
  } cases[] = {
      {"whole", static_cast<int64_t>(bytes.size()), ""},
      {"cut short", static_cast<int64_t>(bytes.size()) + 1, "the file did not arrive whole from the computer"},
  };
  for (const auto& c : cases) {
    computer.answer = CallResult{
        .OK = true,
        .Content = Json{{"name", "shot.png"}, {"size_bytes", c.size}, {"data", base::Base64Encode(bytes)}}.dump()};
    auto r = image.Handle(Context::Background(), CallOf(R"({"path":"shot.png","instructions":"count"})"));
    ASSERT_TRUE(r) << c.name;
    if (c.error.empty()) {
      // The path is the one the call asked for, and the reading is the reader's text; the
      // picture's data does not go back to the model.
      EXPECT_EQ(Json::parse(r->Content), (Json{{"path", "shot.png"}, {"reading", "a cat"}})) << c.name;
    } else {
      EXPECT_EQ(Json::parse(r->Content)["error"], c.error) << c.name;
    }
    const Json asked = Json::parse(computer.sent.back().args);
    EXPECT_EQ(asked["most"], kMostFile);
    EXPECT_FALSE(asked.contains("bytes"));
    // Base64 turns each 3 bytes into 4 characters, so a 52428800-byte file needs 69905068, and
    // 65536 more for the rest gives 69970604. The ordinary 4194304 would cut large pictures off.
    EXPECT_EQ(computer.sent.back().limit, kFileAnswerLimit);
  }
  // One entry after two fetches: the picture that came in short never reached the reader.
  EXPECT_EQ(pictures.read, std::vector<std::string>{"shot.png/png/8/count"});
}

TEST(ReadFile, DocumentsAreReadHereAndOtherFilesThere) {
  Computer computer;
  Pictures pictures;
  auto tools = Tools(&computer, &pictures);
  const tool::Tool& read = Named(tools, "read_file");
  // A plain text file validates without a message to the computer; the first call goes out only
  // when it is handled.
  EXPECT_TRUE(read.Validate(Context::Background(), CallOf(R"({"path":"notes.txt"})")).OK);
  EXPECT_TRUE(computer.sent.empty());
  computer.answer = CallResult{.OK = true, .Content = R"({"content":"hi"})"};
  auto r = read.Handle(Context::Background(), CallOf(R"({"path":"notes.txt"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, R"({"content":"hi"})");
  EXPECT_EQ(computer.sent.back().limit, kAnswerLimit);

  pictures.refusal = "no model is set up to read .pdf files: the Gateway's file rules name none for them";
  tool::Validation pdf = read.Validate(Context::Background(), CallOf(R"({"path":"a/b.pdf"})"));
  EXPECT_FALSE(pdf.OK);
  EXPECT_EQ(pdf.Result.Err, "blocked");
  // Still the one call made for notes.txt: the PDF was refused on the reader's word before
  // anything was fetched.
  EXPECT_EQ(computer.sent.size(), 1u);

  const std::string rtf = R"({\rtf1\ansi Hello there.})";
  computer.answer = CallResult{
      .OK = true,
      .Content = Json{{"name", "r.rtf"}, {"size_bytes", rtf.size()}, {"data", base::Base64Encode(rtf)}}.dump()};
  // The reader's refusal is still set, yet this passes, so an RTF document does not depend on a
  // model being set up. Unlike the text file, it does send a call while validating, marked
  // "check".
  EXPECT_TRUE(read.Validate(Context::Background(), CallOf(R"({"path":"r.rtf"})")).OK);
  EXPECT_EQ(Json::parse(computer.sent.back().args)["check"], true);
  r = read.Handle(Context::Background(), CallOf(R"({"path":"r.rtf"})"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Failed()) << r->Content;
  // The text must begin at position 0, which shows the markup in front of it was stripped here and
  // not passed along.
  EXPECT_EQ(Json::parse(r->Content)["content"].get<std::string>().find("Hello there."), 0u) << r->Content;
  EXPECT_EQ(Json::parse(computer.sent.back().args)["bytes"], true);
}

// Declarations must work with both pointers null. The names are compared as a list, so their order
// counts too, and a new tool needs a spoken version above zero and an input schema that parses.
TEST(Declarations, EveryToolHasItsVersionAndTheBrowserItsTopics) {
  auto tools = Tools(nullptr, nullptr);
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.Schema.Name);
    EXPECT_GT(SpokenVersion(t.Schema.Name), 0) << t.Schema.Name;
    EXPECT_TRUE(base::ParseJson(t.Schema.InputSchema)) << t.Schema.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"machine_info", "terminal", "read_file", "write_file", "edit_file",
                                             "find_files", "search_files", "read_image", "browser"}));
  const tool::Schema& browser = Named(tools, "browser").Schema;
  EXPECT_EQ(Json::parse(browser.InputSchema)["properties"]["action"]["enum"].size(), 24u);
  size_t edges = 0;
  std::set<std::string> ids;
  // All ids are gathered before any edge is followed, since an edge may lead to a topic declared
  // later.
  for (const auto& t : browser.Topics) ids.insert(t.ID);
  for (const auto& t : browser.Topics) {
    edges += t.Edges.size();
    for (const auto& e : t.Edges) EXPECT_TRUE(ids.contains(e.To)) << t.ID << " -> " << e.To;
  }
  // These totals are fixed by hand: adding or dropping a topic or an edge means changing them
  // here, as does a change to the 24 browser actions above.
  EXPECT_EQ(browser.Topics.size(), 23u);
  EXPECT_EQ(edges, 48u);
  const auto& check = Named(tools, "terminal").Schema.CheckSettings;
  EXPECT_TRUE(check(R"({"policy":{"mode":"denylist"}})").has_value());
  EXPECT_FALSE(check("[]").has_value());
}

}  // namespace
}  // namespace kuv::tools::machine
