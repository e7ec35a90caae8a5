// A run's frames served as server-sent events over Beast to libcurl on
// loopback: a listener that drops its connection and comes back with the
// last index it holds gets exactly the frames it missed, then the live ones.
#include <curl/curl.h>

#include <charconv>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "chat/sse.h"
#include "run/listen.h"
#include "run/run.h"

namespace kuv::run {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One listener per connection: "/?after=N" subscribes from index N and
// copies the subscription into the response until it ends or the client
// goes.
net::awaitable<void> Listen(beast::tcp_stream stream, std::shared_ptr<Run> run) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  co_await http::async_read(stream, buffer, req, net::use_awaitable);
  std::string_view target = req.target();
  int64_t after = -1;
  auto at = target.find("after=");
  if (at != std::string_view::npos) {
    std::from_chars(target.data() + at + 6, target.data() + target.size(), after);
  }
  auto sub = run->Subscribe(after);
  http::response_header<> header;
  header.set("X-KUV-Run", run->UID());
  auto sse = co_await chat::OpenSSE(stream, std::move(header));
  if (!sse) co_return;
  for (;;) {
    auto frame = co_await AsyncPop(sub);
    if (!frame) break;
    auto written = co_await (*sse)->AsyncWrite(frame->Frame);
    if (!written) co_return;  // the client left; the run goes on
  }
  auto finished = co_await (*sse)->AsyncFinish();
  (void)finished;
}

net::awaitable<void> Accept(tcp::acceptor& acceptor, int connections, std::shared_ptr<Run> run) {
  for (int i = 0; i < connections; ++i) {
    tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    net::co_spawn(acceptor.get_executor(), Listen(std::move(stream), run), net::detached);
  }
}

// A libcurl listener that parses events as they arrive and may hang up.
struct Listener {
  std::string pending;
  std::vector<base::Json> events;
  size_t hang_up_after = SIZE_MAX;

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* l = static_cast<Listener*>(user);
    l->pending.append(data, size * n);
    size_t end;
    while ((end = l->pending.find("\n\n")) != std::string::npos) {
      std::string event = l->pending.substr(0, end);
      l->pending.erase(0, end + 2);
      EXPECT_TRUE(event.starts_with("data: ")) << event;
      EXPECT_EQ(event.find('\n'), std::string::npos) << event;
      l->events.push_back(base::Json::parse(event.substr(6)));
      if (l->events.size() == l->hang_up_after) return 0;
    }
    return size * n;
  }

  CURLcode Get(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Listener::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
  }

  int64_t LastIndex() const { return events.back().value("index", int64_t{0}); }
};

chat::Frame ReplayPiece(int i) {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Message = base::Json("piece " + std::to_string(i) + (i % 7 == 0 ? "\nwith a line break" : ""));
  return f;
}

TEST(Replay, AListenerThatComesBackGetsExactlyWhatItMissed) {
  auto run = Run::New("run_replay", 1, 2, 3, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(run->Write(ReplayPiece(i)));

  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  const std::string base_url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  net::co_spawn(ioc, Accept(acceptor, 2, run), net::detached);
  std::thread io([&] { ioc.run(); });

  Listener first;
  first.hang_up_after = 60;
  EXPECT_EQ(first.Get(base_url + "?after=-1"), CURLE_WRITE_ERROR);
  ASSERT_EQ(first.events.size(), 60u);

  // The turn carries on while nobody listens, and while the listener is back.
  std::thread turn([&] {
    for (int i = 100; i < 300; ++i) {
      EXPECT_TRUE(run->Write(ReplayPiece(i)));
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    chat::Frame end;
    end.Type = std::string(chat::kResult);
    end.Final = true;
    end.Message = base::Json("done");
    EXPECT_TRUE(run->Write(end));
  });

  Listener second;
  EXPECT_EQ(second.Get(base_url + "?after=" + std::to_string(first.LastIndex())), CURLE_OK);
  turn.join();
  io.join();

  std::vector<base::Json> all = first.events;
  all.insert(all.end(), second.events.begin(), second.events.end());
  ASSERT_EQ(all.size(), 301u);
  for (int64_t i = 0; i < 301; ++i) {
    EXPECT_EQ(all[i].value("index", int64_t{0}), i);
    EXPECT_EQ(all[i], base::Json::parse(*chat::EncodeFrame(run->Frames()[i]))) << i;
  }
  EXPECT_TRUE(all.back()["final"].get<bool>());
}

}  // namespace
}  // namespace kuv::run
