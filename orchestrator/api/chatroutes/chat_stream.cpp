// The relay of a run's frames to one HTTP response. The listener waits on
// the run's next frame and on the client at the same time: a client that
// goes away ends only the listener, never the run, and a client that reads
// too slowly is cut off (by the run, when it falls its whole room behind,
// or by the write limit, when the socket stays full).
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/chatroutes/chat.h"
#include "chat/sse.h"

namespace kuv::api::chatroutes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

using SSE = chat::SSE<beast::tcp_stream>;

http::response_header<> StreamHeader(const Request& req, const Response& res) {
  http::response_header<> header;
  for (const auto& f : res.Header) header.insert(f.name_string(), f.value());
  header.version(req.Raw.version());
  return header;
}

// Writes frames in turn in one write within the write limit.
asio::awaitable<bool> SendAll(beast::tcp_stream& stream, SSE& sse, std::span<const chat::EncodedFrame> frames) {
  stream.expires_after(kFrameWriteLimit);
  auto written = co_await sse.AsyncWrite(frames);
  stream.expires_never();
  co_return written.has_value();
}

asio::awaitable<bool> SendFrame(beast::tcp_stream& stream, SSE& sse, const chat::Frame& frame) {
  auto text = chat::EncodeFrame(frame);
  if (!text) co_return false;
  const chat::EncodedFrame encoded{*text, {}};
  co_return co_await SendAll(stream, sse, std::span(&encoded, 1));
}

// The most frames a listener takes from its subscription before it writes
// them: one write for all it missed while it waited, within bounds.
constexpr size_t kRelayBatch = 64;

// Follows the subscription until the run or the listener ends. The wait for
// news is a timer that the run's wake-up cancels, so the wait itself can be
// cancelled when the client leaves. A frame's bytes live as long as the
// subscription, so the frames taken are written together.
asio::awaitable<void> Relay(beast::tcp_stream& stream, SSE& sse, run::Subscription& sub) {
  auto news = std::make_shared<asio::steady_timer>(stream.get_executor());
  std::vector<chat::EncodedFrame> batch;
  batch.reserve(kRelayBatch);
  for (;;) {
    batch.clear();
    while (batch.size() < kRelayBatch) {
      auto frame = sub.TryPop();
      if (!frame) break;
      batch.push_back(frame->Frame);
    }
    if (!batch.empty()) {
      if (!co_await SendAll(stream, sse, batch)) co_return;
      continue;
    }
    if (sub.Ended()) co_return;
    news->expires_at(asio::steady_timer::time_point::max());
    sub.OnReady([news, executor = stream.get_executor()] { asio::post(executor, [news] { news->cancel(); }); });
    beast::error_code ec;
    co_await news->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace

asio::awaitable<void> ClientGone(beast::tcp_stream& stream) {
  char byte[256];
  beast::error_code ec;
  for (;;) {
    co_await stream.socket().async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

void Listen(Response& res, const Request& req, const logging::Logger& log, const std::shared_ptr<run::Run>& run,
            int64_t after, std::optional<chat::Frame> first) {
  auto sub = std::make_shared<run::Subscription>(run->Subscribe(after < -1 ? -1 : after));
  auto header = StreamHeader(req, res);
  res.TakeOver(TakeoverKind::kStream,
               [sub, log, header = std::move(header),
                first = std::move(first)](beast::tcp_stream& stream) mutable -> asio::awaitable<void> {
                 auto opened = co_await chat::OpenSSE(stream, std::move(header));
                 if (!opened) co_return;
                 SSE& sse = **opened;
                 if (first && !co_await SendFrame(stream, sse, *first)) co_return;
                 co_await (Relay(stream, sse, *sub) || ClientGone(stream));
                 sub->Unsubscribe();
                 stream.expires_after(kFrameWriteLimit);
                 // The stream ends either way; a client that is gone has
                 // nothing more to be told.
                 if (auto finished = co_await sse.AsyncFinish(); !finished) {
                   log.Debug().Err(finished.error()).Msg("event stream ended without its last chunk");
                 }
               });
}

void StreamFrames(Response& res, const Request& req, const logging::Logger& log, std::vector<chat::Frame> frames) {
  auto header = StreamHeader(req, res);
  res.TakeOver(TakeoverKind::kStream,
               [log, header = std::move(header),
                frames = std::move(frames)](beast::tcp_stream& stream) mutable -> asio::awaitable<void> {
                 auto opened = co_await chat::OpenSSE(stream, std::move(header));
                 if (!opened) co_return;
                 for (const auto& frame : frames) {
                   if (!co_await SendFrame(stream, **opened, frame)) co_return;
                 }
                 stream.expires_after(kFrameWriteLimit);
                 // As in Listen: the stream ends either way.
                 if (auto finished = co_await (*opened)->AsyncFinish(); !finished) {
                   log.Debug().Err(finished.error()).Msg("event stream ended without its last chunk");
                 }
               });
}

}  // namespace kuv::api::chatroutes
