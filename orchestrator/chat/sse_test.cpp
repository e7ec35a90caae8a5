/*
 * Runs the event-stream writer over real loopback connections and checks what arrives at the other
 * end. The blocking writer is served by a one-connection server thread and read by libcurl. The
 * coroutine writer runs on an io_context in a thread of its own, read by libcurl or by a raw
 * socket that also sees the chunk framing. Results from the serving side come back through
 * promises or through locals read after a join, so the test thread waits for one or the other
 * before it looks at them.
 */
#include "chat/sse.h"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "base/jsonenc.h"

namespace kuv::chat {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// One HTTP exchange on loopback: accepts a connection, reads the request and
// hands the socket to `serve` on a thread of its own.
class OneExchangeServer {
 public:
  using Serve = std::function<void(tcp::socket&, const http::request<http::empty_body>&)>;

  // Port 0 lets the kernel pick a free port. The acceptor is already listening when the
  // constructor returns, so a client that connects before the thread reaches accept waits in the
  // backlog instead of being refused.
  explicit OneExchangeServer(Serve serve) : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      beast::flat_buffer buffer;
      http::request<http::empty_body> req;
      http::read(socket, buffer, req);
      serve(socket, req);
      // A client that left early can make the shutdown fail. Taking the error as a value keeps an
      // exception from leaving the thread function, which would end the process.
      boost::system::error_code ec;
      // Ending the sending side is what tells a client without chunked framing that the body is
      // complete.
      socket.shutdown(tcp::socket::shutdown_send, ec);
    });
  }
  // The serve callbacks hold references to locals of the test, so those must be declared before
  // the server and outlive this join. The thread blocks in accept until a client connects, so a
  // test has to fetch the URL before the server goes out of scope.
  ~OneExchangeServer() { thread_.join(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// What a libcurl client received: the headers and the body as it came.
struct Received {
  std::vector<std::string> headers;
  std::string body;
  // It is given the whole body so far, not just the newest piece.
  std::function<bool(const std::string&)> on_data;  // false stops the transfer
  CURLcode code = CURLE_OK;
};

// libcurl may call this several times for one response, with pieces that need not match events.
// Returning fewer bytes than it was handed makes libcurl abort the transfer with
// CURLE_WRITE_ERROR, which is how a test plays a client that leaves.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  r->body.append(data, size * n);
  if (r->on_data && !r->on_data(r->body)) return 0;
  return size * n;
}

// libcurl calls this once for each header line, the status line first, and leaves the CRLF at the
// end of the line.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  static_cast<Received*>(user)->headers.emplace_back(data, size * n);
  return size * n;
}

// Blocks until the transfer ends, and the callbacks run on the calling thread meanwhile. A failed
// transfer is reported in `code`, with the headers and body received up to then kept.
Received Fetch(const std::string& url, std::function<bool(const std::string&)> on_data = nullptr,
               long http_version = CURL_HTTP_VERSION_1_1) {
  Received r;
  r.on_data = std::move(on_data);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http_version);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  // Thirty seconds is longer than the 20s a server callback may wait for the client below, so a
  // stalled exchange is reported by the server side first.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  r.code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return r;
}

// Matches the complete line, so letter case, spacing and the full value must all agree. A header
// with something appended does not count.
bool HasHeader(const Received& r, std::string_view line) {
  for (const auto& h : r.headers) {
    if (h == std::string(line) + "\r\n") return true;
  }
  return false;
}

// The events of an event-stream body: each must be exactly one "data:" line.
std::vector<Json> Events(const std::string& body) {
  std::vector<Json> out;
  size_t start = 0;
  while (start < body.size()) {
    // For the body "data: {}\n\n", `end` is 8, the JSON text is "{}" from offset 6, and `start`
    // moves to 10, the end of the body.
    size_t end = body.find("\n\n", start);
    EXPECT_NE(end, std::string::npos) << "unterminated event at " << start;
    // The expectation above records the failure but does not stop the function, and going on with
    // npos would give a meaningless next position.
    if (end == std::string::npos) break;
    std::string event = body.substr(start, end - start);
    EXPECT_TRUE(event.starts_with("data: ")) << event;
    EXPECT_EQ(event.find('\n'), std::string::npos) << "an event of more than one line: " << event;
    out.push_back(Json::parse(event.substr(6)));
    start = end + 2;
  }
  return out;
}

// Builds 42 frames with indexes 0 to 41: forty deltas, one tool frame and the final result. The
// texts hold what could break the one-line rule or the encoding: line feeds, a CRLF, markup,
// multi-byte characters and the U+2028 line separator.
std::vector<Frame> SampleFrames() {
  std::vector<Frame> frames;
  const char* texts[] = {"Hello", " world,\nsecond line", "<b>&amp;</b>", "caf\xC3\xA9 \xE2\x80\xA8 sep", "\r\n"};
  for (int i = 0; i < 40; ++i) {
    Frame f;
    f.Type = std::string(kDelta);
    f.Index = i;
    // The number makes each text unique, so a swapped or repeated frame shows up. Frame 7, for
    // example, holds the third text followed by "7".
    f.Message = Json(std::string(texts[i % 5]) + std::to_string(i));
    frames.push_back(f);
  }
  Frame tool;
  tool.Type = std::string(kTool);
  tool.Index = 40;
  // The output is itself JSON text with an escaped line feed, so it is escaped a second time
  // inside the frame.
  tool.Message = ToJson(ToolMessage{.Name = "sql", .Done = true, .Output = "{\"rows\":\"a\\nb\"}"});
  frames.push_back(tool);
  Frame result;
  result.Type = std::string(kResult);
  result.Final = true;
  result.Index = 41;
  result.Message = Json("Done.");
  frames.push_back(result);
  return frames;
}

TEST(SSE, DeliversEveryFrameInOrderOneDataLineEach) {
  const auto frames = SampleFrames();
  // Carries the server thread's result to the test. Each path through the callback sets it exactly
  // once, since a second set_value would throw.
  std::promise<base::Result<void>> outcome;
  OneExchangeServer server([&](tcp::socket& socket, const http::request<http::empty_body>& req) {
    http::response_header<> header;
    // The response takes the request's version, and with it the framing: chunked here, as Fetch
    // asks for HTTP/1.1 by default.
    header.version(req.version());
    header.set("X-KUV-Run", "run_abc");
    header.set(http::field::cache_control, "max-age=60");  // replaced
    auto sse = NewSSE(socket, std::move(header));
    if (!sse) return outcome.set_value(base::Fail(sse.error()));
    for (size_t i = 0; i < frames.size(); ++i) {
      // Half written as they come, half encoded once beforehand.
      const std::string text = *EncodeFrame(frames[i]);
      // Even indexes go through the Frame overload and odd ones through the EncodedFrame overload,
      // so the order check also covers switching between the two.
      auto written = i % 2 == 0 ? (*sse)->Write(frames[i]) : (*sse)->Write(EncodedFrame{.Text = text});
      if (!written) return outcome.set_value(written);
    }
    outcome.set_value((*sse)->Finish());
  });

  Received r = Fetch(server.URL());
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  // The client can have the complete body before Finish returns on the server thread, so this
  // waits for the result.
  ASSERT_TRUE(outcome.get_future().get().has_value());
  EXPECT_TRUE(r.headers.front().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(HasHeader(r, "Content-Type: text/event-stream"));
  EXPECT_TRUE(HasHeader(r, "Cache-Control: no-cache, no-transform"));
  EXPECT_TRUE(HasHeader(r, "Connection: keep-alive"));
  EXPECT_TRUE(HasHeader(r, "X-Accel-Buffering: no"));
  EXPECT_TRUE(HasHeader(r, "X-KUV-Run: run_abc"));
  EXPECT_TRUE(HasHeader(r, "Transfer-Encoding: chunked"));

  auto events = Events(r.body);
  ASSERT_EQ(events.size(), frames.size());
  // Both sides are parsed first, so this compares content and not spelling.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(events[i], Json::parse(*EncodeFrame(frames[i]))) << i;
  EXPECT_NE(r.body.find(R"("message":"\u003cb\u003e\u0026amp;\u003c/b\u003e2")"), std::string::npos);
}

TEST(SSE, EachFrameReachesTheClientBeforeTheNext) {
  // The server writes the second frame only once the client has the first:
  // a frame held back in a buffer would stall the exchange.
  std::promise<void> first_seen;
  OneExchangeServer server([&](tcp::socket& socket, const http::request<http::empty_body>&) {
    auto sse = NewSSE(socket, {});
    // Inside the callback an ASSERT leaves just the callback, not the test. The server then shuts
    // down its sending side, so the client stops waiting.
    ASSERT_TRUE(sse.has_value());
    Frame hb;
    hb.Type = std::string(kHeartbeat);
    ASSERT_TRUE((*sse)->Write(hb).has_value());
    ASSERT_EQ(first_seen.get_future().wait_for(20s), std::future_status::ready);
    Frame end;
    end.Type = std::string(kResult);
    end.Final = true;
    end.Message = Json("ok");
    ASSERT_TRUE((*sse)->Write(end).has_value());
    ASSERT_TRUE((*sse)->Finish().has_value());
  });
  bool told = false;
  Received r = Fetch(server.URL(), [&](const std::string& body) {
    // The callback sees the first event again when the second arrives, and setting the promise
    // twice would throw, hence `told`. It looks for the blank line because an event may come in
    // pieces.
    if (!told && body.find("\n\n") != std::string::npos) {
      told = true;
      first_seen.set_value();
    }
    return true;
  });
  ASSERT_EQ(r.code, CURLE_OK);
  // Pins the exact spelling: type first, then final even when false, and no "message" key for a
  // frame without one.
  EXPECT_EQ(r.body,
            "data: {\"type\":\"heartbeat\",\"final\":false}\n\n"
            "data: {\"type\":\"result\",\"final\":true,\"message\":\"ok\"}\n\n");
}

// HTTP/1.0 has no chunked encoding, so no header marks where the body ends. The client reads until
// the server's shutdown, and the transfer still counts as complete.
TEST(SSE, HttpOneZeroBodyRunsToTheEndOfTheConnection) {
  OneExchangeServer server([&](tcp::socket& socket, const http::request<http::empty_body>& req) {
    http::response_header<> header;
    header.version(req.version());
    auto sse = NewSSE(socket, std::move(header));
    ASSERT_TRUE(sse.has_value());
    Frame hb;
    hb.Type = std::string(kHeartbeat);
    ASSERT_TRUE((*sse)->Write(hb).has_value());
    ASSERT_TRUE((*sse)->Finish().has_value());
  });
  Received r = Fetch(server.URL(), nullptr, CURL_HTTP_VERSION_1_0);
  ASSERT_EQ(r.code, CURLE_OK);
  for (const auto& h : r.headers) EXPECT_FALSE(h.starts_with("Transfer-Encoding")) << h;
  EXPECT_EQ(r.body, "data: {\"type\":\"heartbeat\",\"final\":false}\n\n");
}

TEST(SSE, AWriteToAClientThatLeftFails) {
  std::promise<base::Error> failure;
  OneExchangeServer server([&](tcp::socket& socket, const http::request<http::empty_body>&) {
    auto sse = NewSSE(socket, {});
    ASSERT_TRUE(sse.has_value());
    Frame delta;
    delta.Type = std::string(kDelta);
    // The kernel accepts writes into its socket buffers for a while after the client is gone, so
    // one write proves nothing. A hundred thousand frames of over 4 KB are more than 400 MB, far
    // beyond what those buffers hold.
    delta.Message = Json(std::string(4096, 'x'));
    for (int i = 0; i < 100000; ++i) {
      auto written = (*sse)->Write(delta);
      if (!written) return failure.set_value(written.error());
    }
    // Without a value here, a run in which no write failed would leave the test waiting on the
    // future instead of failing on the message.
    failure.set_value(base::Error("every write succeeded"));
  });
  // Refusing the first piece of body ends the transfer, and the handle's cleanup in Fetch then
  // closes the connection under the server.
  Received r = Fetch(server.URL(), [](const std::string&) { return false; });
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
  auto err = failure.get_future().get();
  EXPECT_TRUE(err.Message().starts_with("chat: write frame: ")) << err.Message();
}

TEST(SSE, AFrameThatCannotBeEncodedIsRefused) {
  std::promise<base::Error> failure;
  OneExchangeServer server([&](tcp::socket& socket, const http::request<http::empty_body>&) {
    auto sse = NewSSE(socket, {});
    ASSERT_TRUE(sse.has_value());
    Frame usage;
    usage.Type = std::string(kUsage);
    // JSON has no form for infinity, so this message cannot be encoded.
    usage.Message = ToJson(UsageMessage{1, 2, std::numeric_limits<double>::infinity()});
    auto direct = (*sse)->Write(usage);
    const std::string problem = EncodeFrame(usage).error().Message();
    // A frame encoded elsewhere carries its failure as text in Problem. Writing it must end in the
    // same error as encoding on the spot, so a caller cannot tell the two ways apart.
    auto shared = (*sse)->Write(EncodedFrame{.Problem = problem});
    EXPECT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().Message(), direct.error().Message());
    failure.set_value(direct.error());
    // A refused frame does not break the response: it can still be finished properly, and the
    // client gets an empty body, not half an event.
    ASSERT_TRUE((*sse)->Finish().has_value());
  });
  Received r = Fetch(server.URL());
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(failure.get_future().get().Message(), "chat: encode frame: json: unsupported value: +Inf");
}

TEST(SSE, CoroutineListenerWritesTheSameEvents) {
  const auto frames = SampleFrames();
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  // Starts as a failure because co_spawn with `detached` discards an exception from the coroutine.
  // If one ends it early, this value is still here for the test to report.
  base::Result<void> outcome = base::Fail("not run");
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::empty_body> req;
        co_await http::async_read(stream, buffer, req, net::use_awaitable);
        auto sse = co_await OpenSSE(stream, http::response_header<>{});
        if (!sse) {
          outcome = base::Fail(sse.error());
          co_return;
        }
        for (const auto& f : frames) {
          const std::string text = *EncodeFrame(f);
          auto written = co_await (*sse)->AsyncWrite(EncodedFrame{.Text = text});
          if (!written) {
            outcome = written;
            co_return;
          }
        }
        outcome = co_await (*sse)->AsyncFinish();
      },
      net::detached);
  // The coroutine needs a thread of its own, since Fetch blocks this one. run() returns by itself
  // once the coroutine is done and no work is left.
  std::thread io([&] { ioc.run(); });
  Received r = Fetch(url);
  // The join comes before `outcome` is read, as the io thread writes it without a lock.
  io.join();
  ASSERT_EQ(r.code, CURLE_OK);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  auto events = Events(r.body);
  ASSERT_EQ(events.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(events[i], Json::parse(*EncodeFrame(frames[i]))) << i;
}

// The bytes a coroutine listener puts on the wire for `frames`: one
// AsyncWrite each, or all in one AsyncWrite, on an HTTP/1.1 (chunked) or
// HTTP/1.0 response; and how the last write ended.
struct Wire {
  std::string bytes;
  base::Result<void> outcome = base::Fail("not run");
};

// Reads the socket directly instead of through libcurl, which would strip the chunk framing that
// is to be compared. No request is sent, as OpenSSE is given just the response header.
Wire WrittenBytes(unsigned version, bool together, const std::vector<EncodedFrame>& frames) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  tcp::socket client(ioc);
  // A blocking connect works before anything accepts, because the kernel completes the connection
  // in the listen backlog.
  client.connect(acceptor.local_endpoint());
  Wire wire;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        beast::tcp_stream stream(co_await acceptor.async_accept(net::use_awaitable));
        http::response_header<> header;
        header.version(version);
        auto sse = co_await OpenSSE(stream, std::move(header));
        if (!sse) {
          wire.outcome = base::Fail(sse.error());
          co_return;
        }
        if (together) {
          wire.outcome = co_await (*sse)->AsyncWrite(std::span<const EncodedFrame>(frames));
        } else {
          for (const auto& f : frames) {
            wire.outcome = co_await (*sse)->AsyncWrite(f);
            // Stopping here keeps the failure in `outcome`, where a later successful write would
            // replace it, and sends none of the frames after it.
            if (!wire.outcome) break;
          }
        }
        // Finishes after a failed write too, so the ending is part of the compared bytes. Its
        // result is dropped because `outcome` is to tell how the writes went.
        static_cast<void>(co_await (*sse)->AsyncFinish());
        stream.socket().shutdown(tcp::socket::shutdown_send);
      },
      net::detached);
  std::thread io([&] { ioc.run(); });
  char buf[4096];
  // The loop below reads until an error, normally the end of file from the shutdown above. That
  // last read returns 0 bytes, so appending its result adds nothing.
  boost::system::error_code ec;
  while (!ec) wire.bytes.append(buf, client.read_some(net::buffer(buf), ec));
  io.join();
  return wire;
}

TEST(SSE, FramesWrittenTogetherAreTheSameBytesAsOneByOne) {
  std::vector<std::string> texts;
  for (const auto& f : SampleFrames()) texts.push_back(*EncodeFrame(f));
  std::vector<EncodedFrame> frames;
  for (const auto& t : texts) frames.push_back({.Text = t});
  std::vector<EncodedFrame> broken = frames;
  // Inserted at index 3, so texts 0 to 2 come before the frame that failed to encode and texts[3]
  // comes right after it.
  broken.insert(broken.begin() + 3, EncodedFrame{.Problem = "json: unsupported value: +Inf"});
  struct Case {
    const char* name;
    unsigned version;
    const std::vector<EncodedFrame>* frames;
  } cases[] = {{"chunked", 11, &frames},
               {"HTTP/1.0", 10, &frames},
               {"chunked, a frame not encoded", 11, &broken},
               {"HTTP/1.0, a frame not encoded", 10, &broken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Wire one_by_one = WrittenBytes(c.version, false, *c.frames);
    const Wire together = WrittenBytes(c.version, true, *c.frames);
    EXPECT_EQ(together.bytes, one_by_one.bytes);
    ASSERT_EQ(together.outcome.has_value(), one_by_one.outcome.has_value());
    // The cases point at the two vectors, so the address tells which one is in use.
    if (c.frames == &broken) {
      EXPECT_EQ(together.outcome.error().Message(), "chat: encode frame: json: unsupported value: +Inf");
      EXPECT_EQ(together.outcome.error().Message(), one_by_one.outcome.error().Message());
      // A batch is not all or nothing: the frames ahead of the bad one are sent and those behind
      // it are not, just as when written singly.
      EXPECT_NE(together.bytes.find(texts[2]), std::string::npos);
      EXPECT_EQ(together.bytes.find(texts[3]), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kuv::chat
