/*
 * Pins the exact JSON text of frames and message records, since readers of the stream depend on
 * key names, key order and which keys are left out. Records are built, passed through ToJson,
 * wrapped in a frame by With and encoded, then compared as strings. A last test decodes encoded
 * frames again and checks what both directions refuse.
 */
#include "chat/frame.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kuv::chat {
namespace {

// For frames expected to encode; value() ends the test with an exception if one does not.
std::string Encode(const Frame& f) { return EncodeFrame(f).value(); }

// Sets only the type, the message and the final mark. The other members keep their defaults, so
// the encoder leaves them out unless a test fills them in.
Frame With(std::string_view type, Json message, bool final = false) {
  Frame f;
  f.Type = std::string(type);
  f.Final = final;
  f.Message = std::move(message);
  return f;
}

// Goes from the barest frame to one with every member set, so that both the order of the keys and
// the omission of each optional one are covered.
TEST(FrameJson, KeysInOrderAndEmptyOnesLeftOut) {
  Frame heartbeat;
  heartbeat.Type = std::string(kHeartbeat);
  EXPECT_EQ(Encode(heartbeat), R"({"type":"heartbeat","final":false})");

  Frame full = With(kError, Json("The vendor is busy.\nTry <again>."), true);
  full.Agent = true;
  full.ChatID = "ch_x";
  full.Index = 12;
  full.Failure = Failure{"busy", "Acme is busy"};
  EXPECT_EQ(Encode(full),
            R"({"type":"error","final":true,"is_agent":true,"message":"The vendor is busy.\nTry \u003cagain\u003e.",)"
            R"("chat_id":"ch_x","index":12,"failure":{"problem":"busy","title":"Acme is busy"}})");

  Frame created;
  created.Type = std::string(kChatCreated);
  created.ChatID = "ch_abc";
  EXPECT_EQ(Encode(created), R"({"type":"chat_created","final":false,"chat_id":"ch_abc"})");

  // An empty text is a message all the same.
  EXPECT_EQ(Encode(With(kDelta, Json(""))), R"({"type":"delta","final":false,"message":""})");
}

// Covers a call still being prepared, a finished one with every result field, and one whose
// arguments are not JSON.
TEST(FrameJson, ToolMessages) {
  ToolMessage preparing{
      .Name = "http_request", .FriendlyName = "API request", .CallID = "call_1", .Narration = "Calling an API"};
  // The empty service, status, input and output vanish, but "done" stays although it is false.
  EXPECT_EQ(Encode(With(kToolPreparing, ToJson(preparing))),
            R"({"type":"tool_preparing","final":false,"message":{"tool_name":"http_request",)"
            R"("friendly_name":"API request","call_id":"call_1","narration":"Calling an API","done":false}})");

  ToolMessage done{.Name = "sql",
                   .FriendlyName = "Query",
                   .Service = "crm",
                   .CallID = "c2",
                   .Done = true,
                   .Status = "completed",
                   .DurationMS = 1250,
                   .Input = R"({ "q" : "select 1" })",
                   .Output = R"({"rows":[[1]]})",
                   .RequestedApproval = true,
                   .ID = "981"};
  // The input is parsed and written anew, so { "q" : "select 1" } loses its spaces and arrives as
  // a nested object, not as a quoted string.
  EXPECT_EQ(Encode(With(kTool, ToJson(done))),
            R"({"type":"tool","final":false,"message":{"tool_name":"sql","friendly_name":"Query",)"
            R"("service":"crm","call_id":"c2","done":true,"status":"completed","duration_ms":1250,)"
            R"("input":{"q":"select 1"},"output":{"rows":[[1]]},"requested_approval":true,"id":"981"}})");

  // A model's broken arguments are shown as they came rather than breaking the stream.
  ToolMessage broken{.Name = "x", .Done = true, .Status = "failed", .Input = R"({"a":)"};
  // The text {"a": cannot be parsed, so it becomes a JSON string holding those same characters.
  EXPECT_EQ(ToJson(broken)["input"], Json(R"({"a":)"));
}

// Table of records with the JSON each must give. Several appear twice, once with the optional
// members empty and once with them filled, to show which keys disappear.
TEST(FrameJson, MessageRecords) {
  struct Case {
    Json message;
    std::string want;
  };
  // The records are filled by position, so reordering the fields of a struct in the header changes
  // what these rows mean. Zero file counts and an empty list of steps must still be written, while
  // a cost of 0 and an empty list of inputs must not.
  const Case cases[] = {
      {ToJson(ConfirmRequest{"kuv_cf_t", "Delete", "Cannot be undone.", "destructive_action", R"({"path":"/a"})",
                             1700000000, Json{{"kind", "diff"}}}),
       R"({"token":"kuv_cf_t","title":"Delete","description":"Cannot be undone.",)"
       R"("severity":"destructive_action","details":{"path":"/a"},"expires_at":1700000000,)"
       R"("preview":{"kind":"diff"}})"},
      {ToJson(ConfirmRequest{"t", "T", "D", "read_only", "", 5, std::nullopt}),
       R"({"token":"t","title":"T","description":"D","severity":"read_only","expires_at":5})"},
      {ToJson(ConfirmResolved{"t", "approved"}), R"({"token":"t","status":"approved"})"},
      {ToJson(AskMessage{"c1", "Which one?", {"A", "B"}}),
       R"({"call_id":"c1","question":"Which one?","options":["A","B"]})"},
      {ToJson(AgentMessage{"researcher", "", ""}), R"({"agent":"researcher"})"},
      {ToJson(AgentMessage{"researcher", "Researcher", "fleet"}),
       R"({"agent":"researcher","name":"Researcher","mode":"fleet"})"},
      {ToJson(UsageMessage{1200, 300, 0}), R"({"input":1200,"output":300})"},
      {ToJson(UsageMessage{1200, 300, 0.0045}), R"({"input":1200,"output":300,"cost":0.0045})"},
      {ToJson(FileCount{0, 0}), R"({"images":0,"pdfs":0})"},
      {ToJson(RunbookStartMessage{"rr_1", "Onboard", 2, {{1, "Collect"}, {2, "Check"}}, {}}),
       R"({"run":"rr_1","name":"Onboard","from":2,"steps":[{"position":1,"title":"Collect"},)"
       R"({"position":2,"title":"Check"}]})"},
      {ToJson(RunbookStartMessage{"rr_1", "Onboard", 1, {}, {{"Name", "Ada"}}}),
       R"({"run":"rr_1","name":"Onboard","from":1,"steps":[],"inputs":[{"label":"Name","value":"Ada"}]})"},
      {ToJson(RunbookStepMessage{"rr_1", 2, "Check", "running", "", {}, "", {}}),
       R"({"run":"rr_1","position":2,"title":"Check","status":"running"})"},
      {ToJson(RunbookStepMessage{"rr_1",
                                 2,
                                 "Check",
                                 "waiting",
                                 "half",
                                 {Json{{"check", "x"}, {"passed", false}}},
                                 "no id",
                                 {"Retry", "Skip"}}),
       R"({"run":"rr_1","position":2,"title":"Check","status":"waiting","result":"half",)"
       R"("checks":[{"check":"x","passed":false}],"problem":"no id","options":["Retry","Skip"]})"},
      {ToJson(RunbookEndMessage{"rr_1", "completed", "Done."}),
       R"({"run":"rr_1","status":"completed","text":"Done."})"},
  };
  for (const auto& c : cases) {
    // The frame type is the same for all rows, as the encoder does not check that a message fits
    // its type.
    Frame f = With(kRunbookStep, c.message);
    auto text = EncodeFrame(f);
    ASSERT_TRUE(text.has_value());
    // The wanted text is only the message, so the closing brace of the frame is added here.
    EXPECT_EQ(*text, R"({"type":"runbook_step","final":false,"message":)" + c.want + "}");
  }
}

// Encodes, decodes and encodes again. Equal texts show that nothing written was lost, including a
// nested 1.5, escaped angle brackets, a line break and the line separator U+2028.
TEST(FrameJson, DecodingGivesBackWhatWasEncoded) {
  Frame full = With(kTool, ToJson(ToolMessage{.Name = "sql", .Done = true, .Output = R"({"rows":[[1.5]]})"}), true);
  full.Agent = true;
  full.ChatID = "ch_x";
  full.Index = 12;
  full.Failure = Failure{"busy", "Acme <is> busy"};
  Frame bare;
  bare.Type = std::string(kHeartbeat);
  for (const Frame& f : {full, bare, With(kDelta, Json("line\nbreak \u2028"))}) {
    auto text = EncodeFrame(f);
    ASSERT_TRUE(text.has_value());
    auto back = DecodeFrame(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(EncodeFrame(*back).value(), *text);
    // Compared directly as well, since equal texts alone would not show that a left-out key came
    // back as its default: the heartbeat has no "index" and must decode to 0.
    EXPECT_EQ(back->Index, f.Index);
    EXPECT_EQ(back->Final, f.Final);
    EXPECT_EQ(back->Failure.has_value(), f.Failure.has_value());
  }
  // The index a run gives replaces the frame's own.
  EXPECT_EQ(EncodeFrame(full, 0).value().find("\"index\""), std::string::npos);
  // The heartbeat's own index is 0, so the 7 can only come from the argument.
  EXPECT_NE(EncodeFrame(bare, 7).value().find(R"("index":7)"), std::string::npos);

  // In turn: no JSON at all, JSON that is not an object, a missing "type", and a "final" that is a
  // string instead of a boolean.
  for (std::string_view bad : {"", "[]", R"({"final":true})", R"({"type":"x","final":"yes"})"}) {
    EXPECT_FALSE(DecodeFrame(bad).has_value()) << bad;
  }
  // ToJson accepts the NaN cost without complaint, because it only builds a value. The error
  // appears when the frame is encoded, and it must reach the caller with its message unchanged.
  auto nan = EncodeFrame(With(kUsage, ToJson(UsageMessage{1, 1, std::nan("")})));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace kuv::chat
