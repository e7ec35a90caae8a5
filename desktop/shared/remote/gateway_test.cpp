/*
 * Checks the token, event and query helpers against tables of inputs, then runs ForwardToGateway
 * against a small HTTP server inside the test. SignedIn and Route build the credential and the
 * checked request, and Forward runs one request to its end and returns the messages as JSON text.
 * The tests compare those messages, and also what the server recorded, since some failures must
 * happen before anything is sent. Requests to one server add up within a test, so the counts and
 * indexes depend on the order of the calls.
 */
#include "shared/remote/gateway.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "handshake/pairing.h"
#include "shared/remote/testhttp.h"

namespace kuv::desktop::remote {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using testing::Chunked;
using testing::HttpPeer;
using testing::Scripted;
using testing::Seen;
using testing::Whole;
using namespace std::chrono_literals;

// The outer parts are fillers: TokenWorkspace reads only what lies between the first two dots.
std::string Token(const std::string& claims) { return fmt::format("h.{}.s", handshake::EncodeB64(claims)); }

TEST(TokenWorkspaceTest, TheWorkspaceClaimOrNothing) {
  // Padding is trimmed at the end of the middle part, so "==" there does no harm, while a "="
  // before the last character makes decoding fail and gives 0. The two largest numbers stand on
  // either side of the int64_t limit.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {Token(R"({"ws":7})"), 7},
      {Token(R"({"ws":7,"sub":"u"})") + "==", 7},
      {"h." + handshake::EncodeB64(std::string(R"({"ws":12})")), 12},
      {fmt::format("h.{}==.s", handshake::EncodeB64(std::string(R"({"ws":3})"))), 3},
      {Token(R"({"ws":0})"), 0},
      {Token(R"({"ws":-4})"), 0},
      {Token(R"({"ws":7.5})"), 0},
      {Token(R"({"ws":"7"})"), 0},
      {Token(R"({"ws":9223372036854775808})"), 0},
      {Token(R"({"ws":9223372036854775807})"), 9223372036854775807},
      {Token(R"({})"), 0},
      {Token(R"([7])"), 0},
      {Token("not json"), 0},
      {"h.e30+.s", 0},
      // {"ws":7} with a stray bit in the last character's unused bits.
      {"h.eyJ3cyI6N30.s", 7},
      {"h.eyJ3cyI6N31.s", 0},
      {"h.eyJ3cyI6N30=.s", 7},
      {"h.eyJ3cyI6N3=0.s", 0},
      {"no-dots", 0},
      {"", 0},
  };
  // The token is printed on failure, since the loop would otherwise not tell which row was wrong.
  for (const auto& [token, ws] : cases) EXPECT_EQ(TokenWorkspace(token), ws) << token;
}

TEST(TakeEventsTest, EventsAreCutAsTheyArrive) {
  struct Case {
    // Each piece is added in turn, as a network read would bring it; after has one entry for each
    // piece, and left is what must remain at the end.
    std::vector<std::string> pieces;
    std::vector<std::string> after;  // events after each piece, joined by " "
    std::string left;
  };
  // The cuts fall in awkward places: inside an object, inside a two-byte character, and between \r
  // and \n. In that last row the second piece completes [1], and the lone \n of the third closes
  // [2].
  const std::vector<Case> cases = {
      {{"data: {\"a\":1}\n\ndata: {\"b\"", ":2}\n\n"}, {R"({"a":1})", R"({"b":2})"}, ""},
      {{"data: [1]\r\n\r\n"}, {"[1]"}, ""},
      {{"event: x\ndata: [1,\ndata: 2]\n\n"}, {"[1,2]"}, ""},
      {{"data:{\"a\":1}\n\ndata:  {\"a\":2}\n\n"}, {R"({"a":1} {"a":2})"}, ""},
      {{"data: nope\n\n: comment\n\nid: 3\n\n"}, {""}, ""},
      {{"data: [1]\n\ndata: [2]"}, {"[1]"}, "data: [2]"},
      {{"data: \"\xC3", "\xA9\"\n\n"}, {"", "\"\xC3\xA9\""}, ""},
      {{"data: [1]\r", "\n\r\ndata: [2]\n", "\n"}, {"", "[1]", "[2]"}, ""},
      {{"data: \"\xFF\"\n\n"}, {"\"\xEF\xBF\xBD\""}, ""},
  };
  for (const auto& c : cases) {
    // Kept across the pieces of a row, because TakeEvents leaves the unfinished rest in it for the
    // next call.
    std::string collection;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      collection += c.pieces[i];
      std::string shown;
      for (const auto& e : TakeEvents(collection)) shown += (shown.empty() ? "" : " ") + e.dump();
      EXPECT_EQ(shown, c.after[i]) << c.pieces[0] << " piece " << i;
    }
    EXPECT_EQ(collection, c.left) << c.pieces[0];
  }
}

TEST(FormEncodeTest, TheServersQueryForm) {
  EXPECT_EQ(FormEncode({{"q", "a b"}, {"limit", "20"}}), "q=a+b&limit=20");
  // Slash and tilde are escaped although many URL encoders leave the tilde alone; the four marks
  // *-._ pass through.
  EXPECT_EQ(FormEncode({{"q", "wörld&x=1+*-._~/"}}), "q=w%C3%B6rld%26x%3D1%2B*-._%7E%2F");
  // A repeated name is kept, and an empty value still gets its "=".
  EXPECT_EQ(FormEncode({{"q", ""}, {"q", ""}}), "q=&q=");
}

// Runs one forwarding against the test's server; the messages the phone
// would get, as JSON. `on_message` sees each as it is taken.
std::vector<std::string> Forward(std::shared_ptr<GatewayAccess> gateway, CheckedRequest request,
                                 std::optional<Json> body = std::nullopt,
                                 std::optional<UploadFile> upload = std::nullopt,
                                 std::function<void(const RemoteMessage&, RequestControl&)> on_message = {}) {
  // Both coroutines below borrow locals of this function by reference. That holds because io.run()
  // returns before any of them goes away.
  asio::io_context io;
  auto [queue, receiver] = MakeSessionQueue(io.get_executor());
  auto control = std::make_shared<RequestControl>(io.get_executor());
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
        for (;;) {
          // Nothing from Next ends the loop, and with it the last work that keeps io.run() going.
          std::optional<RemoteMessage> m = co_await receiver.Next();
          if (!m) break;
          // A message that cannot be encoded shows up as "?", so the comparison in the test fails
          // and the message is not lost.
          got.push_back(EncodeRemoteMessage(*m).value_or("?"));
          // The control is handed over so that a test can close a channel in the middle of an
          // answer.
          if (on_message) on_message(*m, *control);
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, queue = queue]() mutable -> asio::awaitable<void> {
        co_await ForwardToGateway(gateway, 1, request, std::move(body), std::move(upload), queue, control);
      },
      asio::detached);
  // The handle in this scope is let go before the run, which leaves the forwarding coroutine's
  // copy as the one that keeps the queue open. Holding on to it could leave the receiver waiting.
  queue.Release();
  io.run();
  return got;
}

std::shared_ptr<GatewayAccess> SignedIn(const std::string& address, std::string token = "tok") {
  auto g = std::make_shared<GatewayAccess>();
  g->SetCredential(address, std::move(token), std::nullopt);
  return g;
}

CheckedRequest Route(std::string method, std::string path) {
  // The path goes through the real CheckRequest, so a route that is not allowed fails the test
  // here and not later with a confusing message.
  auto checked = CheckRequest(method, path);
  EXPECT_TRUE(checked) << path;
  return checked.value_or(CheckedRequest{});
}

TEST(ForwardTest, PlainAnswersComeBackWhole) {
  HttpPeer server([](const Seen& seen) {
    if (seen.target.starts_with("/v1/chat/chats?")) return Whole("HTTP/1.1 200 OK", R"({"b":2,"a":1})");
    if (seen.target == "/v1/meta") return Whole("HTTP/1.1 200 OK\r\nContent-Type: text/html", "<html>");
    if (seen.target == "/v1/setup") return Whole("HTTP/1.1 500 Internal Server Error", R"({"error":"down"})");
    return Whole("HTTP/1.1 201 Created", "");
  });
  // The address's own path and query give way to the route's.
  auto gateway = SignedIn(server.Address() + "/base/x?y=1#f");
  // The server sends b before a; the keys come back sorted because the body was parsed and written
  // again.
  EXPECT_EQ(Forward(gateway, Route("GET", "/v1/chat/chats?q=a+b&limit=20")),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":200,"body":{"a":1,"b":2}})"});
  // The page is not JSON, so the reply has its status and no body field.
  EXPECT_EQ(Forward(gateway, Route("GET", "/v1/meta")),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":200})"});
  // A 500 is still an answer: it comes back as a reply, and failed is left for requests that got
  // none.
  EXPECT_EQ(Forward(gateway, Route("GET", "/v1/setup")),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":500,"body":{"error":"down"}})"});
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/say"), Json::parse(R"({"z":1,"a":{"d":1,"c":2}})")),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":201})"});
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/chat/chats?q=a+b&limit=20");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/v1/chat/say");
  EXPECT_EQ(seen[3].content_type, "application/json");
  // The phone's body is parsed and dumped too, so its keys are sorted at both levels.
  EXPECT_EQ(seen[3].body, R"({"a":{"c":2,"d":1},"z":1})");

  // Failures before any answer.
  struct Case {
    std::string address, token, reason;
  };
  // Missing token, missing address, an address without a scheme, a port with no listener, and a
  // token with a line end in it. All are refused before a request is sent.
  const std::vector<Case> cases = {
      {server.Address(), "", std::string(kNotSignedIn)},
      {"", "tok", std::string(kNotSignedIn)},
      {"127.0.0.1:1", "tok", "the gateway's address is not an address"},
      {"http://127.0.0.1:1", "tok", "the gateway could not be reached: Connection refused"},
      {server.Address(), "tok\r\nX-Evil: 1", "the gateway could not be reached: a token that is not a header value"},
  };
  for (const auto& c : cases) {
    auto got = Forward(SignedIn(c.address, c.token), Route("GET", "/v1/meta"));
    ASSERT_EQ(got.size(), 1u) << c.address;
    // Only the start is compared, because some of these reasons go on with a library's own words.
    EXPECT_TRUE(Json::parse(got[0])["reason"].get<std::string>().starts_with(c.reason)) << got[0];
  }
  // Still the four from above, which shows that none of the failing cases reached this server.
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(ForwardTest, ATurnCarriesThisComputersContextAndStreamsItsEvents) {
  HttpPeer server([](const Seen& seen) {
    if (seen.body.find("\"nothing\"") != std::string::npos) return Whole("HTTP/1.1 204 No Content", "");
    // The second event is cut between two chunks, a comment follows it, and the last event has no
    // blank line after it, so two events are expected. The header's name is in lower case to show
    // that case does not matter.
    return Chunked("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nx-kuv-run: run_1",
                   {"data: {\"k\":\"a\"}\n\ndata: {\"k\"", ":\"b\"}\n\n: ping\n\n", "data: \"unfinished\"\n"});
  });
  auto gateway = SignedIn(server.Address(), Token(R"({"ws":7})"));
  std::vector<int64_t> asked;
  gateway->turn_context = [&](int64_t ws) {
    asked.push_back(ws);
    return Json{{"device_id", "mac"}, {"timezone", "UTC"}};
  };
  // Sets the extras with a timezone that clashes with the context's UTC, so the bodies seen below
  // show which of the two wins.
  gateway->SetCredential(server.Address(), Token(R"({"ws":7})"), Json{{"machine", "m1"}, {"timezone", "CET"}});
  const std::vector<std::string> streamed = {
      R"({"t":"opened","id":1,"status":200,"run":"run_1"})", R"({"t":"event","id":1,"data":{"k":"a"}})",
      R"({"t":"event","id":1,"data":{"k":"b"}})", R"({"t":"done","id":1,"status":200})"};
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/stream"), Json{{"device_id", "phone"}, {"text", "hi"}}), streamed);
  // Without a body from the phone the turn is still sent, made up of context and extras alone.
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/stream")), streamed);
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/stream"), Json{{"nothing", true}}),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":204})"});
  // Refused before the context is asked for and before anything is sent, so it adds neither to
  // asked nor to the server's requests.
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/stream"), Json::array()),
            std::vector<std::string>{R"({"t":"failed","id":1,"reason":"a turn that is not an object"})"});
  // Not a turn: the phone's body goes as it came.
  auto attach = Forward(gateway, Route("POST", "/v1/chat/attach"), Json{{"device_id", "phone"}});
  // The same stream again: opened, two events and done.
  EXPECT_EQ(attach.size(), 4u);
  // Three of the five calls asked: the array failed earlier, and the attach route is not a turn.
  EXPECT_EQ(asked, (std::vector<int64_t>{7, 7, 7}));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"device_id":"mac","machine":"m1","text":"hi","timezone":"CET"})");
  EXPECT_EQ(seen[1].body, R"({"device_id":"mac","machine":"m1","timezone":"CET"})");
  EXPECT_EQ(seen[3].body, R"({"device_id":"phone"})");

  // A drop in the middle: nothing more for the request.
  auto dropped = Forward(gateway, Route("POST", "/v1/chat/attach"), std::nullopt, std::nullopt,
                         [](const RemoteMessage& m, RequestControl& c) {
                           // Closes stop at the first event, while the relay may already be
                           // sending the second.
                           if (m.kind == RemoteMessage::Kind::kEvent) c.stop.close();
                         });
  // At least opened and the first event arrive, and at most one event more; which it is depends on
  // timing and on the draw in NextOrStop.
  ASSERT_GE(dropped.size(), 2u);
  EXPECT_LE(dropped.size(), 3u);
  EXPECT_EQ(dropped.back().find("\"done\""), std::string::npos);
}

TEST(ForwardTest, FilesComeBackInPiecesAndUploadsGoAsForms) {
  std::string file(100000, '\0');
  // 7 and 256 share no factor, so every byte value occurs, NUL and line ends among them, and a
  // text-only path would damage the file.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  // The last letter of the path picks the answer, so one server covers all the download cases.
  HttpPeer server([&](const Seen& seen) {
    if (seen.target.ends_with("a"))
      return Chunked("HTTP/1.1 200 OK\r\nContent-Type: image/png", {file.substr(0, 30000), file.substr(30000)});
    if (seen.target.ends_with("b")) return Whole("HTTP/1.1 200 OK", file.substr(0, kFilePiece));
    if (seen.target.ends_with("c")) return Whole("HTTP/1.1 200 OK", "");
    if (seen.target.ends_with("d"))
      return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 90000", {file.substr(0, 50000)}};
    if (seen.target.ends_with("e")) return Whole("HTTP/1.1 404 Not Found", R"({"error":"gone"})");
    return Whole("HTTP/1.1 200 OK", R"({"id":"at_x"})");
  });
  auto gateway = SignedIn(server.Address());
  auto download = [&](char last) {
    return Forward(gateway, Route("GET", std::string("/v1/chat/uploads/at_abcdefghijklmnopqrstu") + last));
  };
  auto pieces = download('a');
  ASSERT_EQ(pieces.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    auto m = Json::parse(pieces[i]);
    EXPECT_EQ(m["t"], "bytes");
    // 46080 bytes make 61440 characters. After two pieces 100000 - 92160 = 7840 bytes are left,
    // which is 2613 groups of three and one byte over: 2614 * 4 = 10456.
    EXPECT_EQ(m["data"].get<std::string>().size(), (std::vector<size_t>{61440, 61440, 10456})[i]);
    // The encoded length is more than the decoded bytes need; n tells how many were written.
    std::string bytes(m["data"].get<std::string>().size(), '\0');
    size_t n = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                m["data"].get<std::string>().data(), m["data"].get<std::string>().size(), nullptr, &n,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    joined += bytes.substr(0, n);
  }
  EXPECT_EQ(joined, file);
  EXPECT_EQ(pieces[3], R"({"t":"done","id":1,"status":200,"content_type":"image/png"})");
  auto exact = download('b');
  // The file is exactly one piece long, so one bytes message and done are expected, with no empty
  // piece between them.
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[1], R"({"t":"done","id":1,"status":200})");
  EXPECT_EQ(download('c'), std::vector<std::string>{R"({"t":"done","id":1,"status":200})"});
  auto broken = download('d');
  // 90000 bytes are promised and 50000 come. One full piece goes out, and the 3920 bytes after it
  // are dropped when the read fails.
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_NE(broken[0].find("\"bytes\""), std::string::npos);
  EXPECT_EQ(Json::parse(broken[1])["reason"], "the file broke off: partial message");
  EXPECT_EQ(download('e'), std::vector<std::string>{R"({"t":"reply","id":1,"status":404,"body":{"error":"gone"}})"});

  // The length is given outright, and the content has a byte above 0x7f and a line end, to show
  // that file bytes go into the form unchanged.
  UploadFile up{"a \"b\".png", "image/png", std::string("\x89PNG\r\n", 6)};
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/uploads"), std::nullopt, up),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":200,"body":{"id":"at_x"}})"});
  auto seen = server.Requests().back();
  ASSERT_TRUE(seen.content_type.starts_with("multipart/form-data; boundary="));
  // 30 is the length of "multipart/form-data; boundary=", so this keeps just the boundary, which
  // differs from run to run.
  const auto boundary = seen.content_type.substr(30);
  EXPECT_EQ(seen.body,
            fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a %22b%22.png\"\r\n"
                        "Content-Type: image/png\r\n\r\n\x89PNG\r\n\r\n--{}--\r\n",
                        boundary, boundary));
  const auto before = server.Requests().size();
  // No slash, a parameter without a value, a line end where a semicolon belongs, and a quote left
  // open.
  for (const std::string type : {"image", "text/plain; charset", "a/b\r\nX: 1", "a/b; c=\"d"}) {
    up.type = type;
    auto got = Forward(gateway, Route("POST", "/v1/chat/transcribe"), std::nullopt, up);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(Json::parse(got[0])["reason"].get<std::string>().starts_with("a file type that is not one: ")) << type;
  }
  up.type = "text/plain; charset=\"utf-8\"";
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/transcribe"), std::nullopt, up).size(), 1u);
  // Of the five transcribe calls just the last, with its properly quoted charset, got as far as
  // the server.
  EXPECT_EQ(server.Requests().size(), before + 1);
  EXPECT_EQ(Forward(gateway, Route("POST", "/v1/chat/uploads")),
            std::vector<std::string>{R"({"t":"failed","id":1,"reason":"an upload with no file"})"});
}

TEST(ForwardTest, ARefusedTokenIsRenewedOnce) {
  HttpPeer server([](const Seen& seen) {
    if (seen.authorization == "Bearer fresh") return Whole("HTTP/1.1 200 OK", R"({"ok":true})");
    return Whole("HTTP/1.1 401 Unauthorized", R"({"error":"token"})");
  });
  auto gateway = SignedIn(server.Address(), "old");
  std::vector<std::thread> windows;
  std::string next = "fresh";
  gateway->ask_for_token = [&] {
    // The token is changed from another thread after 100 ms, well inside the 20 second wait, so
    // the test runs on the signal and not on the limit. next is copied when the token is asked
    // for.
    windows.emplace_back([gateway, token = next] {
      std::this_thread::sleep_for(100ms);
      if (token.empty()) {
        gateway->SignedOut();
      } else {
        gateway->SetCredential(gateway->Read().address, token, std::nullopt);
      }
    });
  };
  EXPECT_EQ(Forward(gateway, Route("GET", "/v1/meta")),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":200,"body":{"ok":true}})"});
  // Renewed to a token the server refuses too: that answer goes back.
  gateway->SetCredential(server.Address(), "old", std::nullopt);
  // The second sending is refused as well; it is not tried a third time, so the 401 itself goes
  // back.
  next = "other";
  EXPECT_EQ(Forward(gateway, Route("GET", "/v1/meta")),
            std::vector<std::string>{R"({"t":"reply","id":1,"status":401,"body":{"error":"token"}})"});
  // An empty token makes the thread sign out. The token has then changed, so a second sending is
  // tried and fails before it connects.
  next = "";
  EXPECT_EQ(Forward(gateway, Route("GET", "/v1/meta")),
            std::vector<std::string>{R"({"t":"failed","id":1,"reason":"this computer is not signed in to KUV"})"});
  // A thread that is still joinable when the vector is destroyed would end the program.
  for (auto& t : windows) t.join();
  auto seen = server.Requests();
  // Two requests for the first call, two for the second, and one for the third, whose retry was
  // never sent.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].authorization, "Bearer old");
  EXPECT_EQ(seen[1].authorization, "Bearer fresh");
  EXPECT_EQ(seen[3].authorization, "Bearer other");
}

}  // namespace
}  // namespace kuv::desktop::remote
