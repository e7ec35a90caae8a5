// The WebSocket client against a peer on the ws library for Node (the
// script tests/e2e/peers/websocket_peer.mjs, run as a child process).
#include "net/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "process.h"
#include "testing/result.h"
#include "testing/tempdir.h"

namespace kuv::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A compile-time macro gives the source root; the installed check and the peer's command line both
// build their paths from it.
const std::string kSource = KUV_SOURCE_DIR;

// Node's program on PATH, or empty.
std::string FindNode() {
  // A null from getenv must not reach string_view's constructor, so an unset PATH is searched as
  // an empty one and the answer is "".
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    // With PATH "/a:/b" the first round tries "/a/node" and leaves "/b"; the second finds no
    // colon, tries "/b/node" and leaves "", which ends the loop. An empty entry gives plain
    // "node", which is looked up in the working directory.
    const size_t colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // last entry again and the loop would not end.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// Both halves are needed to run the peer: an executable node, and the ws package installed under
// the end-to-end tests.
bool PeerInstalled() {
  return !FindNode().empty() && std::filesystem::exists(kSource + "/tests/e2e/node_modules/ws/package.json");
}

// A self-signed certificate for 127.0.0.1 and peer.example, written as PEM.
void WriteCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, counted in seconds from now, so clocks that differ
  // slightly still accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate's own key signs it below; that makes
  // it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:peer.example,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    // X509_add_ext stores a copy, so the extension made here is still ours and is freed at once.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them all.
  // The call returns the signature's size, and 0 on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen(key_path.c_str(), "w");
  // No cipher and no passphrase: the key is written unencrypted, so the peer can load it from its
  // path alone.
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Each test gets a fixture of its own, and so its own port, directory and peer process. A test
// calls Start first, which launches the peer and sets base_, and then Open, which dials base_ plus
// a path; the path picks how the peer behaves. What the peer saw is checked through the lines it
// writes to its standard error.
class WebSocketPeer : public ::testing::Test {
 protected:
  // A missing peer fails the run when CI is set, so the tests can't drop out there unnoticed;
  // elsewhere they are skipped. Either result in SetUp keeps the test's body from running.
  void SetUp() override {
    if (!PeerInstalled()) {
      if (std::getenv("CI") != nullptr) FAIL() << "node or the ws library is missing: run scripts/install-deps";
      GTEST_SKIP() << "node or the ws library is missing: run scripts/install-deps";
    }
  }

  // Starts the peer; with `tls`, on wss:// with a certificate of its own.
  void Start(bool tls = false) {
    port_ = testproc::FreePort();
    std::vector<std::string> argv = {FindNode(), kSource + "/tests/e2e/peers/websocket_peer.mjs",
                                     std::to_string(port_)};
    if (tls) {
      ca_ = dir_.Path() + "/cert.pem";
      WriteCertificate(ca_, dir_.Path() + "/key.pem");
      argv.push_back(ca_);
      argv.push_back(dir_.Path() + "/key.pem");
    }
    peer_.emplace(argv, std::map<std::string, std::string>{});
    // The peer has to be listening before anything dials it, or the connection would be refused.
    ASSERT_TRUE(peer_->WaitForErr("listening", 30s));
    base_ = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
  }

  // The function returns a value, so it can't use the ASSERT macros. A failed dial is recorded,
  // and the empty handle returned in its place answers ErrClosed to whatever the test does next.
  BlockingWebSocket Open(const std::string& path, WebSocketOptions options = {}) {
    auto ws = BlockingWebSocket::Dial(ctx_, base_ + path, std::move(options));
    EXPECT_OK(ws);
    return ws ? std::move(*ws) : BlockingWebSocket();
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  int port_ = 0;
  // ca_ stays empty unless Start was asked for TLS; then it is the path of the peer's own
  // certificate, to be passed as CAFile.
  std::string base_, ca_;
  // Declared last and so destroyed first, while the directory holding its certificate and key
  // still exists.
  std::optional<testproc::Child> peer_;
};

TEST_F(WebSocketPeer, MessagesGoBothWaysAsTheyWereAndTheCloseIsClean) {
  Start();
  auto ws = Open("/echo");
  // The binary message gives its length, since a plain literal would end at its leading NUL.
  // 300000 bytes is beyond 65535, so its length needs the 64-bit form of the frame header; the
  // last text holds a two-byte UTF-8 character.
  const std::vector<Message> sent = {{MessageKind::kText, "hello"},
                                     {MessageKind::kBinary, std::string("\0\x01\xff", 3)},
                                     {MessageKind::kText, ""},
                                     {MessageKind::kBinary, std::string(300000, 'x')},
                                     {MessageKind::kText, "na\xc3\xafve"}};
  for (const auto& m : sent) {
    ASSERT_OK(ws.Write(ctx_, m));
    auto back = ws.Read(ctx_);
    ASSERT_OK(back);
    EXPECT_EQ(back->Kind, m.Kind);
    EXPECT_EQ(back->Data, m.Data);
  }
  EXPECT_OK(ws.Close(ctx_, {4000, "done here"}));
  EXPECT_TRUE(peer_->WaitForErr("closed /echo 4000 done here", 5s));
  auto after = ws.Read(ctx_);
  EXPECT_FAILS_WITH(after, ErrClosed);
}

TEST_F(WebSocketPeer, WritesFromManyCoroutinesGoOutWhole) {
  Start();
  auto ws = Open("/echo");
  auto& async = ws.Async();
  constexpr int kWriters = 16;
  std::atomic<int> done = 0, failed = 0;
  for (int i = 0; i < kWriters; ++i) {
    // The lambda itself is handed over, not its awaitable, so co_spawn keeps it and its captures
    // for as long as the coroutine runs. i is copied because the loop moves on; the rest is held
    // by reference and must outlive the writers.
    asio::co_spawn(
        base::Executor::Process().IO(),
        [&, i]() -> asio::awaitable<void> {
          // Named: g++ 12 frees a temporary argument of an awaited call twice.
          Message m{MessageKind::kText, std::string(100000, static_cast<char>('a' + i))};
          auto r = co_await async.Write(ctx_, std::move(m));
          if (!r) failed++;
          // Counted last, after any failure, so once done reaches kWriters the value of failed is
          // final.
          done++;
        },
        asio::detached);
  }
  std::set<char> seen;
  // Reading starts while the writers are still at work: 16 messages of 100000 bytes come back as
  // echoes, and draining them keeps the buffers between the two sides from filling.
  for (int i = 0; i < kWriters; ++i) {
    auto m = ws.Read(ctx_);
    ASSERT_OK(m);
    ASSERT_EQ(m->Data.size(), 100000u);
    // Each writer repeats one letter, 'a' to 'p', so a second letter within a message means that
    // two writes were mixed.
    EXPECT_EQ(m->Data.find_first_not_of(m->Data[0]), std::string::npos) << "two messages were interleaved";
    seen.insert(m->Data[0]);
  }
  // Sixteen reads giving sixteen different letters show that no message was lost and none came
  // twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters));
  while (done < kWriters) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(failed, 0);
}

TEST_F(WebSocketPeer, HandshakeCarriesTheHeadersAndRefusalsAreErrors) {
  Start();
  auto ws = Open("/headers", {.Headers = {{"Origin", "https://app.example"}, {"Authorization", "Bearer t"}}});
  auto m = ws.Read(ctx_);
  ASSERT_OK(m);
  auto headers = base::Json::parse(m->Data);
  EXPECT_EQ(headers.value("origin", ""), "https://app.example");
  EXPECT_EQ(headers.value("authorization", ""), "Bearer t");
  EXPECT_EQ(headers.value("host", ""), "127.0.0.1:" + std::to_string(port_));

  struct Case {
    std::string url, says;
  };
  // Each dial fails at a different step: the upgrade is refused, the scheme is wrong, nothing
  // listens on the port, and the URL has an empty host. `says` is a part of the message expected
  // for it.
  const std::vector<Case> refused = {
      {base_ + "/nowhere", "HTTP 404"},
      {"http://127.0.0.1:" + std::to_string(port_) + "/echo", "neither ws nor wss"},
      {"ws://127.0.0.1:" + std::to_string(testproc::FreePort()) + "/", "refused"},
      {"ws:///x", "no host"},
  };
  for (const auto& c : refused) {
    auto r = BlockingWebSocket::Dial(ctx_, c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << c.url << ": " << r.error().Message();
  }
}

TEST_F(WebSocketPeer, ThePeersCloseCodeAndReasonReachTheReader) {
  Start();
  auto ws = Open("/close?code=4001&reason=going%20away%20now");
  auto r = ws.Read(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().Message();
  // The same status can be reached in two ways, from the read's error and from PeerClose on the
  // handle; both are checked.
  auto status = base::As<CloseStatus>(r.error());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Code, 4001);
  EXPECT_EQ(status->Reason, "going away now");
  ASSERT_TRUE(ws.PeerClose().has_value());
  EXPECT_EQ(ws.PeerClose()->Code, 4001);
}

TEST_F(WebSocketPeer, AReadEndsAtItsDeadlineOrOnCancellationAndCutsTheConnection) {
  Start();
  for (bool by_deadline : {true, false}) {
    auto ws = Open("/silent");
    // Only one thing can end the read in each round: the 300 ms deadline, or the thread that
    // cancels after 200 ms.
    auto [ctx, cancel] = by_deadline ? base::WithTimeout(ctx_, 300ms) : base::WithCancel(ctx_);
    std::thread canceller;
    if (!by_deadline) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = ws.Read(ctx);
    // Joined before the checks, as destroying a thread that is still joinable would terminate the
    // program.
    if (canceller.joinable()) canceller.join();
    EXPECT_FAILS_WITH(r, by_deadline ? base::ErrDeadlineExceeded : base::ErrCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // This write uses a context that is still good, so ErrClosed shows that the connection itself
    // was cut along with the read.
    EXPECT_FAILS_WITH(ws.Write(ctx_, {MessageKind::kText, "late"}), ErrClosed);
    // 1006 is the code reported locally when a connection ends without a close frame.
    EXPECT_TRUE(peer_->WaitForErr("closed /silent 1006", 5s)) << "the peer saw the connection go";
    cancel();
  }
}

TEST_F(WebSocketPeer, LettingTheHandleGoCutsTheConnectionUnderAWaitingRead) {
  Start();
  auto opened = Open("/silent");
  // Both on the one I/O thread: the read starts, then the handle goes.
  auto r = Await([&]() -> asio::awaitable<base::Result<Message>> {
    using namespace asio::experimental::awaitable_operators;
    // The handle moves to the heap so that the coroutine below can destroy it at a chosen moment,
    // while the read is still waiting.
    auto ws = std::make_unique<WebSocket>(std::move(opened.Async()));
    asio::steady_timer later(co_await asio::this_coro::executor, 200ms);
    auto let_go = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      ws.reset();
    };
    // An asio awaitable starts only when it is awaited, so the read is merely prepared here; ws is
    // still set when it begins, and is gone 200 ms later.
    auto reading = ws->Read(ctx_);
    auto going = let_go();
    // The && operator runs both and waits for both. The void side adds nothing to the result, so
    // what comes back is the read's outcome alone.
    co_return co_await (std::move(reading) && std::move(going));
  }());
  EXPECT_FAILS_WITH(r, ErrClosed);
  EXPECT_TRUE(peer_->WaitForErr("closed /silent 1006", 5s));
}

TEST_F(WebSocketPeer, AWriteToAPeerThatStoppedReadingEndsAtItsDeadline) {
  Start();
  auto ws = Open("/stall");
  const std::string chunk(1 << 20, 'z');
  size_t written = 0;
  std::optional<base::Error> stopped;
  // A bound of 512 writes of 1 MiB, so the test ends even if no write ever stalls.
  while (written < (512u << 20)) {
    // Each write has a fresh 500 ms, so the one that fails is a write that found no room for that
    // long, not the sum of many slow ones.
    auto [ctx, cancel] = base::WithTimeout(ctx_, 500ms);
    auto r = ws.Write(ctx, {MessageKind::kBinary, chunk});
    cancel();
    if (!r) {
      stopped = r.error();
      break;
    }
    written += chunk.size();
  }
  ASSERT_TRUE(stopped.has_value()) << "512 MiB went to a peer that reads nothing";
  EXPECT_TRUE(base::Is(*stopped, base::ErrDeadlineExceeded)) << stopped->Message();
  EXPECT_FAILS_WITH(ws.Write(ctx_, {MessageKind::kText, "more"}), ErrClosed);

  // A writer waiting its turn behind the stuck one gives up on its own
  // deadline, and so does a cancelled one.
  auto second = Open("/stall");
  using Both = std::tuple<base::Result<>, base::Result<>>;
  for (;;) {
    // The queued write's deadline must come first. If the stuck write's 500 ms ran out before it,
    // the connection would be cut and the queued one would fail with ErrClosed instead of its own
    // deadline.
    auto [stuck_ctx, cancel_stuck] = base::WithTimeout(ctx_, 500ms);
    auto [queued_ctx, cancel_queued] = base::WithTimeout(ctx_, 100ms);
    auto both = Await([&]() -> asio::awaitable<Both> {
      using namespace asio::experimental::awaitable_operators;
      Message big{MessageKind::kBinary, chunk}, small{MessageKind::kText, "queued"};
      // The left operand starts first, so the big message takes its turn on the wire and the small
      // one lines up behind it.
      auto [a, b] = co_await (second.Async().Write(stuck_ctx, std::move(big)) &&
                              second.Async().Write(queued_ctx, std::move(small)));
      co_return Both{std::move(a), std::move(b)};
    }());
    cancel_stuck();
    cancel_queued();
    if (std::get<0>(both)) {
      // The big one went through in time: if the small one failed, its
      // deadline found it already on the wire and cut the connection, so
      // start again on a new one.
      if (!std::get<1>(both)) second = Open("/stall");
      continue;
    }
    EXPECT_TRUE(base::Is(std::get<0>(both).error(), base::ErrDeadlineExceeded));
    auto& queued = std::get<1>(both);
    if (queued) continue;  // it went before the first write filled the socket
    EXPECT_TRUE(base::Is(queued.error(), base::ErrDeadlineExceeded)) << queued.error().Message();
    break;
  }
}

TEST_F(WebSocketPeer, AMessageOverTheLimitFailsTheConnectionWith1009) {
  Start();
  struct Case {
    size_t bytes;
    bool fits;
  };
  // 4096 is exactly the limit and must pass; 4097 is the first size to fail, and 1 MiB is far
  // beyond it.
  for (const Case c : {Case{4096, true}, Case{4097, false}, Case{1 << 20, false}}) {
    auto ws = Open("/big?bytes=" + std::to_string(c.bytes), {.MessageLimit = 4096});
    auto r = ws.Read(ctx_);
    if (c.fits) {
      ASSERT_OK(r);
      EXPECT_EQ(r->Data.size(), c.bytes);
      EXPECT_OK(ws.Close(ctx_));
      continue;
    }
    EXPECT_FAILS_WITH(r, ErrMessageTooBig);
    EXPECT_TRUE(peer_->WaitForErr("closed /big 1009", 5s)) << c.bytes;
  }
}

TEST_F(WebSocketPeer, PingsAreAnsweredAndASilentPeerIsFound) {
  Start();
  {
    auto ws = Open("/ping");
    auto m = ws.Read(ctx_);
    ASSERT_OK(m);
    EXPECT_EQ(m->Data, "after ping");
    // The pong went out while the read above was waiting, and it carries the ping's own payload
    // back.
    EXPECT_TRUE(peer_->WaitForErr("pong /ping hello", 5s));
    ASSERT_OK(ws.Ping(ctx_, "from the client"));
    EXPECT_TRUE(peer_->WaitForErr("ping /ping from the client", 5s));
  }
  // With an idle limit the client pings: a peer that answers stays; one
  // that does not is dropped.
  struct Case {
    std::string path;
    bool answers;
  };
  // With a limit of 600 ms a ping goes out after 300 ms of silence. The context lasts 2 s, over
  // three times the limit, so a peer that answers keeps the read waiting until the deadline, while
  // a deaf one is dropped well before it.
  for (const auto& c : {Case{"/silent", true}, Case{"/deaf", false}}) {
    auto ws = Open(c.path, {.IdleTimeout = 600ms});
    auto [ctx, cancel] = base::WithTimeout(ctx_, 2s);
    auto r = ws.Read(ctx);
    cancel();
    EXPECT_FAILS_WITH(r, c.answers ? base::ErrDeadlineExceeded : ErrPeerSilent);
  }
}

TEST_F(WebSocketPeer, AReadsPatienceEndsItsWaitButNotTheConnection) {
  Start();
  struct Case {
    std::string path, first;  // first: sent before the read
    std::string heard;        // the message read, or empty when none comes in time
    uint16_t peer_closed = 0;
  };
  const std::vector<Case> cases = {
      {"/echo", "early", "early"},
      {"/echo", "", ""},
      {"/silent", "", ""},
      {"/close?code=4001&reason=bye", "", "", 4001},
  };
  for (const auto& c : cases) {
    auto ws = Open(c.path);
    if (!c.first.empty()) ASSERT_OK(ws.Write(ctx_, {MessageKind::kText, c.first}));
    // True when neither a message nor a close is expected. Such a read gets a short patience of
    // 200 ms because it must run out; the others get 10 s, which they should not need.
    const bool waits_out = c.heard.empty() && c.peer_closed == 0;
    auto r = Await(ws.Async().Read(ctx_, waits_out ? base::Duration(200ms) : base::Duration(10s)));
    if (c.peer_closed != 0) {
      EXPECT_FAILS_WITH(r, ErrClosed);
      ASSERT_FALSE(r.has_value());
      auto status = base::As<CloseStatus>(r.error());
      ASSERT_TRUE(status.has_value()) << c.path;
      EXPECT_EQ(status->Code, c.peer_closed);
      continue;
    }
    if (!waits_out) {
      ASSERT_OK(r);
      EXPECT_EQ(r->Data, c.heard);
    } else {
      EXPECT_FAILS_WITH(r, ErrNoMessageYet);
      // The connection is as it was: messages still go both ways, and what
      // arrives is read by the read that went on underneath.
      ASSERT_OK(ws.Write(ctx_, {MessageKind::kText, "late"}));
      // Only /echo sends the message back. The second read then runs out of patience again, so the
      // close below happens with a read still under way underneath.
      if (c.path == "/echo") {
        auto late = ws.Read(ctx_);
        ASSERT_OK(late);
        EXPECT_EQ(late->Data, "late");
        EXPECT_FAILS_WITH(Await(ws.Async().Read(ctx_, 100ms)), ErrNoMessageYet);
      }
    }
    // The close frame still goes out and is answered.
    EXPECT_OK(ws.Close(ctx_, {4000, "after the wait"}));
    EXPECT_TRUE(peer_->WaitForErr("closed " + c.path + " 4000 after the wait", 5s)) << c.path;
    EXPECT_FAILS_WITH(ws.Read(ctx_), ErrClosed);
  }
}

TEST_F(WebSocketPeer, APongWaitWakesWhenThePongComesAndACloseEndsTheReadUnderWay) {
  Start();
  // Pongs are heard while a read waits; here the read runs until the close
  // (or the cut) ends it.
  enum class End { kClose, kCut };
  struct Case {
    std::string path;
    bool answers;
    End end;
  };
  for (const auto& c :
       {Case{"/silent", true, End::kClose}, Case{"/deaf", false, End::kClose}, Case{"/deaf", false, End::kCut}}) {
    auto ws = Open(c.path);
    WebSocket& a = ws.Async();
    // Results are gathered here and checked after Await: the ASSERT macros contain a plain return,
    // which a coroutine can't have.
    struct Outcome {
      base::Result<Message> read;
      base::Result<> pong, close;
      base::SteadyTime since, last;
      bool read_over_when_closed = false;
      bool woke_before_the_deadline = false;
    };
    // A backstop: the close or the cut should end the read long before these 30 s pass.
    auto [read_ctx, stop_reading] = base::WithTimeout(ctx_, 30s);
    Outcome o = Await([&]() -> asio::awaitable<Outcome> {
      using namespace asio::experimental::awaitable_operators;
      Outcome out;
      bool read_over = false;
      auto reading = [&]() -> asio::awaitable<void> {
        out.read = co_await a.Read(read_ctx);
        read_over = true;
      };
      auto cutting = [&]() -> asio::awaitable<void> {
        asio::steady_timer later(co_await asio::this_coro::executor, 200ms);
        co_await later.async_wait(asio::use_awaitable);
        a.Cut();
      };
      auto pinging = [&]() -> asio::awaitable<void> {
        // Taken before the ping goes out. Read afterwards, it could already be the time of the
        // awaited pong, and PongAfter would wait for another.
        out.since = a.LastPong();
        out.pong = co_await a.Ping(ctx_);
        if (!out.pong) co_return;
        if (c.end == End::kCut) {
          // Nothing but the end of the connection ends this wait.
          auto waiting = [&]() -> asio::awaitable<void> { out.pong = co_await a.PongAfter(ctx_, out.since); };
          // ctx_ has no deadline, so PongAfter can return only because the cut, 200 ms in, ended
          // the connection.
          co_await (waiting() && cutting());
          co_return;
        }
        // A peer that answers gets 20 s, far more than it needs, so waking early is a real sign; a
        // deaf one gets 300 ms, as that wait has to run out.
        auto [within, cancel] = base::WithTimeout(ctx_, c.answers ? 20s : 300ms);
        out.pong = co_await a.PongAfter(within, out.since);
        // Asked before cancel(), which would end the context and make every wait look as if it had
        // reached its deadline.
        out.woke_before_the_deadline = !within.Done();
        cancel();
        out.last = a.LastPong();
        CloseStatus bye{4002, "pinged"};
        out.close = co_await a.Close(ctx_, std::move(bye));
        // Copied right after Close returns, with no co_await between, so it tells whether the read
        // had ended by then and not merely soon after.
        out.read_over_when_closed = read_over;
      };
      // The read is started first, since pongs are heard only while one waits.
      co_await (reading() && pinging());
      co_return out;
    }());
    stop_reading();
    if (c.end == End::kCut) {
      EXPECT_FAILS_WITH(o.pong, ErrClosed);
      EXPECT_FAILS_WITH(o.read, ErrClosed);
      EXPECT_TRUE(peer_->WaitForErr("closed /deaf 1006", 5s));
      continue;
    }
    if (c.answers) {
      EXPECT_OK(o.pong);
      EXPECT_TRUE(o.woke_before_the_deadline);
      EXPECT_GT(o.last, o.since);
    } else {
      EXPECT_FAILS_WITH(o.pong, base::ErrDeadlineExceeded);
    }
    // Either way the connection stayed: the close goes out and is answered,
    // and the read under way has ended with it by the time Close returns.
    EXPECT_OK(o.close);
    EXPECT_FAILS_WITH(o.read, ErrClosed);
    EXPECT_TRUE(o.read_over_when_closed);
    EXPECT_TRUE(peer_->WaitForErr("closed " + c.path + " 4002 pinged", 5s)) << c.path;
  }
}

TEST_F(WebSocketPeer, SecureConnectionsCheckTheCertificate) {
  Start(/*tls=*/true);
  {
    auto ws = Open("/echo", {.CAFile = ca_});
    ASSERT_OK(ws.Write(ctx_, {MessageKind::kText, "over tls"}));
    auto m = ws.Read(ctx_);
    ASSERT_OK(m);
    EXPECT_EQ(m->Data, "over tls");
    EXPECT_OK(ws.Close(ctx_));
  }
  // The system's authorities do not know the peer's certificate.
  auto untrusted = BlockingWebSocket::Dial(ctx_, base_ + "/echo");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos) << untrusted.error().Message();
  // Trusted, but not for the name dialled.
  auto wrong_name =
      BlockingWebSocket::Dial(ctx_, "wss://localhost:" + std::to_string(port_) + "/echo", {.CAFile = ca_});
  // The authority is the right one this time, but localhost is not among the certificate's
  // alternative names; having it as the common name does not count when DNS alternative names are
  // present.
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().Message().find("certificate"), std::string::npos) << wrong_name.error().Message();
}

}  // namespace
}  // namespace kuv::net
