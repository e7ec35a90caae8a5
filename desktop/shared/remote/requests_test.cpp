/*
 * Tests the reading, checking and dispatching of a phone's messages with no server running. Two
 * table tests render each result as one line of text and compare it with the expected line. The
 * dispatch tests go through a fixture that reads a message, hands it to the dispatcher, runs the
 * ready handlers and collects what was queued for the phone. The steps of one dispatch test share
 * a fixture, so their order matters: each builds on the uploads, live view or request count left
 * before it.
 */
#include "shared/remote/requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/remote/messages.h"

namespace kuv::desktop::remote {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// The object form takes its fields in whatever order and passes over unknown ones, while the array
// form goes by position. A `body` of null reads the same as no body.
TEST(ReadFromPhoneTest, ObjectsAndArraysOfEveryKind) {
  struct Case {
    std::string text;
    std::string read;  // kind, id, on, and the texts; or the error
  };
  // The kind is printed as its number, so reordering `Kind` breaks the expected texts. For example
  // `["topic","chat:1",false]` gives kind 5, id 0, on false, three empty texts, the topic, and "-"
  // for no body. A body is dumped with its keys sorted, which is why b, a comes back as a, b.
  auto show = [](const std::expected<FromPhone, std::string>& m) {
    if (!m) return "error: " + m.error();
    return fmt::format("{} {} {} {}|{}|{}|{} {}", static_cast<int>(m->kind), m->id, m->on, m->method, m->path, m->data,
                       m->topic, m->body ? m->body->dump() : "-");
  };
  // Ids span the whole of uint64_t: 18446744073709551615 is read and one more is refused, as is
  // 1.0 although its value is whole. The member counts in the array errors leave out the kind, so
  // a `request` needs four after it, its body included, where the object form may omit the body.
  const std::vector<Case> cases = {
      {R"({"t":"request","id":7,"method":"GET","path":"/v1/meta"})", "0 7 false GET|/v1/meta|| -"},
      {R"({"id":7,"path":"/p","method":"POST","body":{"b":1,"a":2},"t":"request"})",
       R"(0 7 false POST|/p|| {"a":2,"b":1})"},
      {R"({"t":"request","id":1,"method":"GET","path":"/","body":null})", "0 1 false GET|/|| -"},
      {R"({"id":3,"t":"end"})", "2 3 false ||| -"},
      {R"(["end",3])", "2 3 false ||| -"},
      {R"(["chunk",18446744073709551615,"QQ=="])", "1 18446744073709551615 false ||QQ==| -"},
      {R"({"t":"drop","id":4,"extra":[1]})", "3 4 false ||| -"},
      {R"({"t":"live","on":true})", "4 0 true ||| -"},
      {R"(["topic","chat:1",false])", "5 0 false |||chat:1 -"},
      {R"( {"t":"end","id":0}  )", "2 0 false ||| -"},
      {R"({"t":"end"})", "error: missing field `id`"},
      {R"({"t":"end","id":1,"id":2})", "error: duplicate field `id`"},
      {R"({"id":1})", "error: missing field `t`"},
      {R"({"t":"Drop","id":1})", "error: a message of no kind a phone sends"},
      {R"({"t":5,"id":1})", "error: a message of no kind a phone sends"},
      {R"({"t":"end","id":1.0})", "error: `id` is not a whole number from 0 to 18446744073709551615"},
      {R"({"t":"end","id":-1})", "error: `id` is not a whole number from 0 to 18446744073709551615"},
      {R"({"t":"end","id":18446744073709551616})", "error: `id` is not a whole number from 0 to 18446744073709551615"},
      {R"({"t":"live","on":1})", "error: `on` is not true or false"},
      {R"({"t":"chunk","id":1,"data":5})", "error: `data` is not a string"},
      {R"(["end"])", "error: a `end` of 0 members, not 1"},
      {R"(["request",1,"GET","/v1/meta"])", "error: a `request` of 3 members, not 4"},
      {R"({"t":"end","id":1} x)", "error"},
  };
  for (const auto& c : cases) {
    auto got = show(ReadFromPhone(c.text));
    // A bare "error" accepts whatever reason is given, for text that is not JSON at all; the other
    // error cases pin the exact wording.
    if (c.read == "error") {
      EXPECT_TRUE(got.starts_with("error: ")) << c.text;
    } else {
      EXPECT_EQ(got, c.read) << c.text;
    }
  }
  // 129 nested arrays are well-formed JSON; only the refusal is asked for, not its wording.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(ReadFromPhone(deep));
}

// The path is matched before the query is looked at, so an unknown path is refused without its
// query in the reason. Methods, paths and query keys are matched with regard to case.
TEST(CheckRequestTest, TheRouteTableAndItsQueries) {
  // An identifier is its prefix and 22 characters, 25 in all. The cases below cut it to 24,
  // stretch it to 26, swap the prefix and put in a dot to show that each is refused.
  const std::string chat = "ch_abcdefghijklmnopqrstuv";
  struct Case {
    std::string method, path;
    std::string checked;  // path, kind, turn, query pairs; or the reason
  };
  auto show = [](const std::expected<CheckedRequest, std::string>& c) {
    if (!c) return c.error();
    std::string out = fmt::format("{} {} {} {}", c->method, c->path, static_cast<int>(c->kind), c->turn);
    for (const auto& [k, v] : c->query) out += fmt::format(" [{}={}]", k, v);
    return out;
  };
  // A pair splits at its first `=`, so `q=x=y` has the value `x=y`. A plus sign turns into a space
  // but `%2b` stays a plus, so the two decodings must not run the other way round. `%ED%A0%80`
  // decodes to a surrogate, which UTF-8 does not allow. On a pattern route the reason shows `{}`
  // instead of the identifier.
  const std::vector<Case> cases = {
      {"GET", "/v1/chat/chats?q=hello+w%C3%B6rld&limit=20", "GET /v1/chat/chats 0 false [q=hello wörld] [limit=20]"},
      {"GET", "/v1/chat/chats?q=%2b%2F&q=x=y", "GET /v1/chat/chats 0 false [q=+/] [q=x=y]"},
      {"GET", "/v1/chat/chats?limit", "GET /v1/chat/chats 0 false [limit=]"},
      {"get", "/v1/setup", "get /v1/setup is not something this computer does for a phone"},
      {"GET", "/v1/setup?", "GET /v1/setup 0 false"},
      {"GET", "/v1/setup?x=1", "/v1/setup does not take `x`"},
      {"GET", "/v1/setup/?x=1", "GET /v1/setup/ is not something this computer does for a phone"},
      {"GET", "/v1/chat/chats?q=a&", "/v1/chat/chats does not take ``"},
      {"GET", "/v1/chat/chats?Q=a", "/v1/chat/chats does not take `Q`"},
      {"GET", "/v1/chat/chats?q=%2", "a broken query"},
      {"GET", "/v1/chat/chats?q=%zz", "a broken query"},
      {"GET", "/v1/chat/chats?q=%FF", "a query that is not text"},
      {"GET", "/v1/chat/chats?q=%ED%A0%80", "a query that is not text"},
      {"POST", "/v1/chat/chats/update/" + chat, "POST /v1/chat/chats/update/" + chat + " 0 false"},
      {"POST", "/v1/chat/chats/delete/ch_ABCDEFGHIJ-_0123456789",
       "POST /v1/chat/chats/delete/ch_ABCDEFGHIJ-_0123456789 0 false"},
      {"POST", "/v1/chat/chats/update/" + chat.substr(0, 24),
       "POST /v1/chat/chats/update/" + chat.substr(0, 24) + " is not something this computer does for a phone"},
      {"POST", "/v1/chat/chats/update/" + chat + "w",
       "POST /v1/chat/chats/update/" + chat + "w is not something this computer does for a phone"},
      {"POST", "/v1/chat/chats/update/at_abcdefghijklmnopqrstuv",
       "POST /v1/chat/chats/update/at_abcdefghijklmnopqrstuv is not something this computer does for a phone"},
      {"POST", "/v1/chat/chats/update/ch_abcdefghijk.mnopqrstuv",
       "POST /v1/chat/chats/update/ch_abcdefghijk.mnopqrstuv is not something this computer does for a phone"},
      {"POST", "/v1/chat/chats/update/" + chat + "?x=1", "/v1/chat/chats/update/{} does not take `x`"},
      {"POST", "/v1/chat/chats/update/../../admin",
       "POST /v1/chat/chats/update/../../admin is not something this computer does for a phone"},
      {"POST", "/v1/chat/stream", "POST /v1/chat/stream 1 true"},
      {"POST", "/v1/chat/attach", "POST /v1/chat/attach 1 false"},
      {"POST", "/v1/chat/uploads", "POST /v1/chat/uploads 2 false"},
      {"POST", "/v1/chat/transcribe", "POST /v1/chat/transcribe 2 false"},
      {"GET", "/v1/chat/uploads/at_abcdefghijklmnopqrstuv", "GET /v1/chat/uploads/at_abcdefghijklmnopqrstuv 3 false"},
      {"GET", "/v1/chat/uploads/" + chat,
       "GET /v1/chat/uploads/" + chat + " is not something this computer does for a phone"},
      {"DELETE", "/v1/meta", "DELETE /v1/meta is not something this computer does for a phone"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(CheckRequest(c.method, c.path)), c.checked) << c.path;
}

// The dispatcher with no server behind it: what the phone hears and what
// the pending uploads hold.
class Dispatcher {
  // Declared ahead of the other members so that it is destroyed last, after the channels and the
  // live view that use its executor.
  asio::io_context io_;

 public:
  Dispatcher() {
    auto [queue, receiver] = MakeSessionQueue(io_.get_executor());
    receiver_.emplace(std::move(receiver));
    s.ex = io_.get_executor();
    s.gateway = std::make_shared<GatewayAccess>();
    s.queue = queue;
    // Room for 64 ids is twice `kRequestsInFlight`, so the queue cannot fill while that limit
    // holds.
    s.finished = std::make_shared<FinishedQueue>(io_.get_executor(), 64);
  }
  // Dispatches one message and returns the reasons queued for the phone.
  std::vector<std::string> Send(const std::string& text) {
    auto m = ReadFromPhone(text);
    EXPECT_TRUE(m) << text;
    // EXPECT_TRUE lets the function run on, so this return keeps the empty result from being
    // dereferenced.
    if (!m) return {};
    // The dispatch stands left of `||` so that it runs even when `started` is already true. A
    // returned entry is dropped at the end of the statement, which fires its stop signal.
    started = DispatchFromPhone(std::move(*m), s).has_value() || started;
    // An io_context that ran out of work stays stopped, and without the restart the next poll
    // would run nothing. Polling runs only what is ready, so a waiting live view cannot hang the
    // test.
    io_.restart();
    io_.poll();
    // A message without text still adds an entry, its id and colon, so an empty result means that
    // nothing at all was queued.
    std::vector<std::string> reasons;
    while (auto got = receiver_->TryNext()) reasons.push_back(fmt::format("{}: {}", got->id, got->text.value_or("")));
    return reasons;
  }

  // Public so that the tests can set sizes and counts directly instead of sending enough messages
  // to reach a limit.
  PhoneRequests s;
  bool started = false;

 private:
  std::optional<QueueReceiver> receiver_;
};

TEST(DispatchTest, UploadsArePiecedTogetherWithinTheirLimits) {
  Dispatcher d;
  using V = std::vector<std::string>;
  // An accepted upload request is answered with nothing; it only opens the pending entry that the
  // chunks fill.
  EXPECT_EQ(
      d.Send(
          R"({"t":"request","id":1,"method":"POST","path":"/v1/chat/uploads","body":{"name":"a.png","type":"image/png"}})"),
      V{});
  // Each chunk is decoded by itself and appended: `iVBO` is 89 50 4E and `Rw0K` is 47 0D 0A, six
  // bytes together.
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":1,"data":"iVBO"})"), V{});
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":1,"data":"Rw0K"})"), V{});
  // Checked first because `uploads[1]` would otherwise create an empty entry.
  ASSERT_TRUE(d.s.uploads.contains(1));
  EXPECT_EQ(d.s.uploads[1].file.bytes, "\x89PNG\r\n");
  EXPECT_EQ(d.s.uploads[1].file.name, "a.png");
  EXPECT_EQ(d.s.uploads[1].file.type, "image/png");

  // A second request under the same id starts afresh, with the defaults.
  EXPECT_EQ(d.Send(R"({"t":"request","id":1,"method":"POST","path":"/v1/chat/uploads","body":{"name":5}})"), V{});
  EXPECT_EQ(d.s.uploads[1].file.bytes, "");
  // A name that is not a string is passed over rather than refused, so the default stays.
  EXPECT_EQ(d.s.uploads[1].file.name, "file");
  EXPECT_EQ(d.s.uploads[1].file.type, "application/octet-stream");
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":1,"data":"QQ=="})"), V{});
  EXPECT_EQ(d.s.uploads[1].file.bytes, "A");
  // Padding is required: `QQ==` was taken just before, `QQ` is not. A bad chunk discards the whole
  // upload, so the end that follows finds none.
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":1,"data":"QQ"})"), V{"1: a part of a file that is not base64"});
  EXPECT_FALSE(d.s.uploads.contains(1));
  EXPECT_EQ(d.Send(R"({"t":"end","id":1})"), V{"1: the end of a file nobody asked to send"});
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":9,"data":"QQ=="})"), V{"9: a part of a file nobody asked to send"});
  // The upload is looked up before the data is decoded, so broken base64 under an unknown id gets
  // the same reason as good base64.
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":9,"data":"Q Q=="})"), V{"9: a part of a file nobody asked to send"});

  // Exactly 64 MiB is taken; one byte more discards the upload.
  EXPECT_EQ(d.Send(R"({"t":"request","id":2,"method":"POST","path":"/v1/chat/transcribe"})"), V{});
  // Filled by hand to three bytes short of the limit; `QUJD` decodes to three bytes and lands
  // exactly on it.
  d.s.uploads[2].file.bytes.assign(kUploadMost - 3, 'x');
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":2,"data":"QUJD"})"), V{});
  EXPECT_EQ(d.s.uploads[2].file.bytes.size(), kUploadMost);
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":2,"data":"QQ=="})"), V{fmt::format("2: {}", kTooLarge)});
  EXPECT_EQ(d.Send(R"({"t":"end","id":2})"), V{"2: the end of a file nobody asked to send"});

  // The session's uploads together: no more than 64 MiB, no more than 8.
  EXPECT_EQ(d.Send(R"({"t":"request","id":3,"method":"POST","path":"/v1/chat/uploads"})"), V{});
  EXPECT_EQ(d.Send(R"({"t":"request","id":4,"method":"POST","path":"/v1/chat/uploads"})"), V{});
  // Upload 3 is one byte short of the total and `QUI=` is two bytes, so the sum goes over by one
  // although upload 4 is still empty. Only the upload whose chunk did not fit is discarded.
  d.s.uploads[3].file.bytes.assign(kUploadsTotalMost - 1, 'x');
  EXPECT_EQ(d.Send(R"({"t":"chunk","id":4,"data":"QUI="})"), V{fmt::format("4: {}", kTooLarge)});
  EXPECT_TRUE(d.s.uploads.contains(3));
  d.s.uploads.clear();
  // Ids 10 to 17 take the eight places.
  for (int id = 10; id < 18; ++id) {
    EXPECT_EQ(d.Send(fmt::format(R"({{"t":"request","id":{},"method":"POST","path":"/v1/chat/uploads"}})", id)), V{});
  }
  // A ninth upload gets the same reason as one with too many bytes.
  EXPECT_EQ(d.Send(R"({"t":"request","id":18,"method":"POST","path":"/v1/chat/uploads"})"),
            V{fmt::format("18: {}", kTooLarge)});
  // Asking again under id 17 replaces its own entry, so it is not counted as a ninth.
  EXPECT_EQ(d.Send(R"({"t":"request","id":17,"method":"POST","path":"/v1/chat/uploads"})"), V{});
  EXPECT_EQ(d.s.uploads.size(), 8u);
  EXPECT_FALSE(d.started);
}

TEST(DispatchTest, RefusalsAndTheLimitOfRequestsInFlight) {
  Dispatcher d;
  using V = std::vector<std::string>;
  EXPECT_EQ(d.Send(R"({"t":"request","id":8,"method":"get","path":"/v1/setup"})"),
            V{"8: get /v1/setup is not something this computer does for a phone"});
  EXPECT_EQ(d.Send(R"({"t":"request","id":9,"method":"GET","path":"/v1/setup?x=1"})"),
            V{"9: /v1/setup does not take `x`"});
  EXPECT_EQ(d.Send(R"({"t":"topic","topic":"chat:1","on":true})"), V{});
  EXPECT_FALSE(d.started);
  // Set by hand to stand for 32 running requests, with no task started.
  d.s.in_flight = kRequestsInFlight;
  EXPECT_EQ(d.Send(R"({"t":"request","id":10,"method":"GET","path":"/v1/meta"})"),
            V{fmt::format("10: {}", kTooManyRequests)});
  // An upload may open at the limit because nothing is forwarded yet; the limit is applied at its
  // end message.
  EXPECT_EQ(d.Send(R"({"t":"request","id":11,"method":"POST","path":"/v1/chat/uploads"})"), V{});
  EXPECT_EQ(d.Send(R"({"t":"end","id":11})"), V{fmt::format("11: {}", kTooManyRequests)});
  EXPECT_FALSE(d.started);
}

TEST(DispatchTest, ThePhonesLiveViewComesAndGoes) {
  Dispatcher d;
  using V = std::vector<std::string>;
  EXPECT_EQ(d.Send(R"({"t":"topic","topic":"chat:1","on":true})"), V{});
  EXPECT_EQ(d.Send(R"({"t":"live","on":false})"), V{});
  EXPECT_FALSE(d.s.live) << "a topic or a stop with no live view does nothing";
  EXPECT_EQ(d.Send(R"({"t":"live","on":true})"), V{});
  // The lines below dereference the view, so the test must stop here if there is none.
  ASSERT_TRUE(d.s.live);
  d.Send(R"({"t":"topic","topic":"chat:1","on":true})");
  d.Send(R"({"on":true,"t":"topic","topic":"chat:1"})");
  d.Send(R"(["topic","chat:2",true])");
  // `chat:1` was asked for twice, once with its fields in another order, and is held once.
  EXPECT_EQ(d.s.live->Topics(), (V{"chat:1", "chat:2"}));
  d.Send(R"({"t":"topic","topic":"chat:1","on":false})");
  // Turning off a topic that was not on changes nothing.
  d.Send(R"({"t":"topic","topic":"chat:9","on":false})");
  EXPECT_EQ(d.s.live->Topics(), V{"chat:2"});
  // A second start replaces the view by a fresh one with no topics.
  d.Send(R"({"t":"live","on":true})");
  ASSERT_TRUE(d.s.live);
  EXPECT_EQ(d.s.live->Topics(), V{});
  d.Send(R"({"t":"live","on":false})");
  EXPECT_FALSE(d.s.live);
  // A live view is not a forwarded request and yields no in-flight entry.
  EXPECT_FALSE(d.started);
}

}  // namespace
}  // namespace kuv::desktop::remote
