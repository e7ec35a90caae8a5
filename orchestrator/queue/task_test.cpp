/*
 * Checks the JSON text of a task byte for byte, the way back to a Task, and which inputs are
 * refused on either side.
 */
#include "queue/task.h"

#include <gtest/gtest.h>

namespace kuv::queue {
namespace {

TEST(Task, EncodesInDeclaredOrderWithPayloadAsValue) {
  // The space after the comma is there to vanish: the payload is parsed and printed again, not
  // copied.
  Task t{.ID = "job_1", .Kind = "agent.run", .WorkspaceID = 7, .Payload = R"({"z":1, "a":[true,null]})", .Attempt = 0};
  auto data = EncodeTask(t);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data,
            R"({"id":"job_1","kind":"agent.run","workspace_id":7,"payload":{"z":1,"a":[true,null]},"attempt":0})");
  auto back = DecodeTask(*data);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ID, "job_1");
  EXPECT_EQ(back->Kind, "agent.run");
  EXPECT_EQ(back->WorkspaceID, 7);
  EXPECT_EQ(back->Payload, R"({"z":1,"a":[true,null]})") << "key order is kept";
}

TEST(Task, EmptyPayloadIsNullAndInvalidPayloadIsRefused) {
  auto data = EncodeTask(Task{.ID = "", .Kind = "fleet.cancel"});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({"id":"","kind":"fleet.cancel","workspace_id":0,"payload":null,"attempt":0})");
  // The null on the wire comes back as an empty text, not as the four letters null.
  EXPECT_EQ(DecodeTask(*data)->Payload, "");

  EXPECT_FALSE(EncodeTask(Task{.ID = "x", .Payload = "{not json"}));
}

TEST(Task, DecodeAcceptsTasksAndRefusesTheRest) {
  struct Case {
    const char* data;
    bool ok;
  };
  // The two long numbers are the largest int64_t, accepted, and one more, refused. A bare null and
  // unknown keys pass, since they leave fields at their defaults.
  const Case cases[] = {
      {R"({"id":"a","extra":1})", true},
      {R"({"id":null,"workspace_id":null,"payload":null})", true},
      {"null", true},
      {R"({"workspace_id":9223372036854775807})", true},
      {"", false},
      {"not json", false},
      {"[1,2]", false},
      {R"("a string")", false},
      {R"({"id":5})", false},
      {R"({"kind":true})", false},
      {R"({"workspace_id":"7"})", false},
      {R"({"workspace_id":1.5})", false},
      {R"({"workspace_id":9223372036854775808})", false},
      {R"({"attempt":"0"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTask(c.data).has_value(), c.ok) << c.data;
  }
}

}  // namespace
}  // namespace kuv::queue
