// The WebSocket client against the server's own socket, /v1/ws, served by
// the HTTP server over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/api_test_util.h"
#include "api/server.h"
#include "net/websocket.h"
#include "testing/result.h"

namespace kuv::net {
namespace {

using namespace std::chrono_literals;

class HubSocket : public api::testutil::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    server = std::make_unique<api::HTTPServer>(*router, logging::Logger());
    auto l = api::ListenTCP("127.0.0.1:0");
    ASSERT_OK(l);
    url = "ws://127.0.0.1:" + std::to_string(l->Port()) + "/v1/ws";
    serving = std::thread([this, l = std::move(*l)]() mutable { EXPECT_OK(server->Serve(std::move(l))); });
  }
  void TearDown() override {
    // A socket a case left open is cut by the shutdown, which then reports
    // it as still open: nothing to act on here.
    if (server) static_cast<void>(server->Shutdown(1s));
    if (serving.joinable()) serving.join();
    server.reset();
    APITest::TearDown();
  }

  BlockingWebSocket Open() {
    auto ws = BlockingWebSocket::Dial(ctx, url);
    EXPECT_OK(ws);
    return ws ? std::move(*ws) : BlockingWebSocket();
  }

  std::unique_ptr<api::HTTPServer> server;
  std::thread serving;
  std::string url;
};

TEST_F(HubSocket, ASignedInSocketIsAcknowledgedAndClosesCleanly) {
  auto workspace = MakeWorkspace("hub");
  MakeUser("hub@example.com", "pw-hub-1", {workspace.ID});
  auto [token, cookie] = SignIn("hub@example.com", "pw-hub-1");
  auto ws = Open();
  ASSERT_OK(ws.Write(
      ctx, {MessageKind::kText, base::Json{{"type", "authenticate"}, {"token", token}, {"source", "chat"}}.dump()}));
  auto first = ws.Read(ctx);
  ASSERT_OK(first);
  EXPECT_EQ(first->Kind, MessageKind::kText);
  EXPECT_EQ(base::Json::parse(first->Data), base::Json({{"type", "authenticated"}}));
  EXPECT_OK(ws.Close(ctx, {1000, "bye"}));
}

TEST_F(HubSocket, RefusalsArriveAsCloseCodesAndReasons) {
  struct Case {
    Message first;
    uint16_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{MessageKind::kText, R"({"type":"subscribe","topic":"dashboard"})"}, 1008, "authenticate first"},
      {{MessageKind::kText, R"({"type":"authenticate","token":"not.a.token"})"}, 1008, "invalid token"},
  };
  for (const auto& c : cases) {
    auto ws = Open();
    ASSERT_OK(ws.Write(ctx, c.first));
    auto r = ws.Read(ctx);
    ASSERT_FALSE(r.has_value()) << c.reason;
    EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().Message();
    auto status = base::As<CloseStatus>(r.error());
    ASSERT_TRUE(status.has_value()) << r.error().Message();
    EXPECT_EQ(status->Code, c.code);
    EXPECT_EQ(status->Reason, c.reason);
  }
  // Past the server's message limit the server fails the connection; its
  // close frame (1009) may be lost to the reset of a socket it stopped
  // reading (even before the write is done), but the connection ends
  // either way.
  auto ws = Open();
  auto w = ws.Write(ctx, {MessageKind::kText, std::string(40000, ' ')});
  if (w) {
    auto r = ws.Read(ctx);
    EXPECT_FAILS_WITH(r, ErrClosed);
  } else {
    EXPECT_TRUE(base::Is(w.error(), ErrClosed)) << w.error().Message();
  }
  if (auto status = ws.PeerClose()) {
    EXPECT_EQ(status->Code, 1009);
  }
}

TEST_F(HubSocket, AWaitForTheServerEndsAtTheDeadlineOrOnCancellation) {
  for (bool by_deadline : {true, false}) {
    auto ws = Open();
    auto [rctx, cancel] = by_deadline ? base::WithTimeout(ctx, 200ms) : base::WithCancel(ctx);
    std::thread canceller;
    if (!by_deadline) canceller = std::thread([c = cancel] { std::this_thread::sleep_for(200ms), c(); });
    const auto started = std::chrono::steady_clock::now();
    auto r = ws.Read(rctx);
    if (canceller.joinable()) canceller.join();
    // Well before the server's own five seconds for the first message.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FAILS_WITH(r, by_deadline ? base::ErrDeadlineExceeded : base::ErrCanceled);
    cancel();
  }
}

}  // namespace
}  // namespace kuv::net
