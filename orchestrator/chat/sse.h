// Frames as server-sent events on an HTTP/1 response over any Beast stream
// (a TCP socket, a tcp_stream, a TLS stream): one "data:" line per frame
// followed by an empty line, pushed to the client as soon as it is written.
// No event names, ids or comments; keep-alive is the "heartbeat" frame.
//
//   auto sse = chat::NewSSE(stream, std::move(header));   // blocking writes
//   sse.value()->Write(frame);
//
// A listener on an Asio coroutine uses OpenSSE and AsyncWrite instead and
// writes one frame at a time, or every frame it has taken in one write.
#pragma once

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "chat/frame.h"
#include "chat/stream.h"

namespace kuv::chat {

namespace http = boost::beast::http;

// Status 200 and the event-stream headers, each replacing an earlier value;
// other headers the caller set (a run id, say) stay.
http::response<http::empty_body> EventStreamHeader(http::response_header<> header);

namespace detail {

inline base::Error WriteError(std::string_view what, const boost::system::error_code& ec) {
  return base::Errorf("chat: {}: {}", what, base::Error(ec.message()));
}

inline std::array<boost::asio::const_buffer, 3> EventBuffers(std::string_view json) {
  static constexpr std::string_view kPrefix = "data: ";
  static constexpr std::string_view kEnd = "\n\n";
  return {boost::asio::buffer(kPrefix.data(), kPrefix.size()), boost::asio::buffer(json.data(), json.size()),
          boost::asio::buffer(kEnd.data(), kEnd.size())};
}

}  // namespace detail

template <class Stream>
class SSE final : public Sink {
 public:
  // Use NewSSE or OpenSSE, which write the header first.
  SSE(Stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  // Encodes the frame and writes it: "chat: encode frame: %w" or
  // "chat: write frame: %w".
  base::Result<void> Write(const Frame& frame) override {
    auto text = EncodeFrame(frame);
    if (!text) return base::Fail(base::Errorf("chat: encode frame: {}", text.error()));
    return WriteText(*text);
  }

  // Writes a frame encoded once for all listeners.
  base::Result<void> Write(const EncodedFrame& frame) {
    if (!frame.Problem.empty()) return base::Fail(EncodeError(frame));
    return WriteText(frame.Text);
  }

  // Ends the response body; the connection may then carry another exchange.
  base::Result<void> Finish() {
    std::lock_guard lock(mu_);
    if (!chunked_ || finished_) return {};
    finished_ = true;
    boost::system::error_code ec;
    boost::asio::write(stream_, http::make_chunk_last(), ec);
    if (ec) return base::Fail(detail::WriteError("finish event stream", ec));
    return {};
  }

  // The same on an Asio coroutine. One write at a time: the caller awaits
  // each before starting the next.
  boost::asio::awaitable<base::Result<void>> AsyncWrite(EncodedFrame frame) {
    if (!frame.Problem.empty()) co_return base::Fail(EncodeError(frame));
    boost::system::error_code ec;
    auto buffers = detail::EventBuffers(frame.Text);
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    if (chunked_) {
      auto chunk = http::make_chunk(buffers);
      co_await boost::asio::async_write(stream_, chunk, token);
    } else {
      co_await boost::asio::async_write(stream_, buffers, token);
    }
    if (ec) co_return base::Fail(detail::WriteError("write frame", ec));
    co_return base::Result<void>{};
  }

  // Frames in turn in one write, each its own event (and, on HTTP/1.1, its
  // own chunk), the same bytes as one AsyncWrite each: a listener that fell
  // behind catches up with one system call. Stops before the first frame
  // that could not be encoded and fails as AsyncWrite would on it.
  boost::asio::awaitable<base::Result<void>> AsyncWrite(std::span<const EncodedFrame> frames) {
    static constexpr std::string_view kCrlf = "\r\n";
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(frames.size() * 5);
    // Room for a chunk's length in hex and its CRLF.
    std::vector<std::array<char, 20>> sizes(chunked_ ? frames.size() : 0);
    size_t i = 0;
    for (; i < frames.size() && frames[i].Problem.empty(); ++i) {
      const auto event = detail::EventBuffers(frames[i].Text);
      if (chunked_) {
        char* begin = sizes[i].data();
        char* end = std::to_chars(begin, begin + 16, boost::asio::buffer_size(event), 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        buffers.emplace_back(begin, static_cast<size_t>(end - begin));
      }
      buffers.insert(buffers.end(), event.begin(), event.end());
      if (chunked_) buffers.emplace_back(kCrlf.data(), kCrlf.size());
    }
    if (!buffers.empty()) {
      boost::system::error_code ec;
      co_await boost::asio::async_write(stream_, buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return base::Fail(detail::WriteError("write frame", ec));
    }
    if (i < frames.size()) co_return base::Fail(EncodeError(frames[i]));
    co_return base::Result<void>{};
  }

  boost::asio::awaitable<base::Result<void>> AsyncFinish() {
    if (!chunked_ || finished_) co_return base::Result<void>{};
    finished_ = true;
    boost::system::error_code ec;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    auto last = http::make_chunk_last();
    co_await boost::asio::async_write(stream_, last, token);
    if (ec) co_return base::Fail(detail::WriteError("finish event stream", ec));
    co_return base::Result<void>{};
  }

 private:
  static base::Error EncodeError(const EncodedFrame& frame) {
    return base::Errorf("chat: encode frame: {}", frame.Problem);
  }

  base::Result<void> WriteText(std::string_view json) {
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    auto buffers = detail::EventBuffers(json);
    // A chunk goes out in one write of its own, so the client sees every
    // frame at once: nothing is held back in a buffer.
    if (chunked_) {
      boost::asio::write(stream_, http::make_chunk(buffers), ec);
    } else {
      boost::asio::write(stream_, buffers, ec);
    }
    if (ec) return base::Fail(detail::WriteError("write frame", ec));
    return {};
  }

  std::mutex mu_;
  Stream& stream_;
  const bool chunked_;  // HTTP/1.1: chunks; HTTP/1.0: the body ends with the connection
  bool finished_ = false;
};

// Writes the status and headers at once, so the client sees them before the
// first frame, and gives the sink. The header's version says whether the
// body is chunked (HTTP/1.1) or runs to the end of the connection.
template <class Stream>
base::Result<std::unique_ptr<SSE<Stream>>> NewSSE(Stream& stream, http::response_header<> header) {
  auto res = EventStreamHeader(std::move(header));
  http::response_serializer<http::empty_body> sr(res);
  boost::system::error_code ec;
  http::write_header(stream, sr, ec);
  if (ec) return base::Fail(detail::WriteError("start event stream", ec));
  return std::make_unique<SSE<Stream>>(stream, res.chunked());
}

template <class Stream>
boost::asio::awaitable<base::Result<std::unique_ptr<SSE<Stream>>>> OpenSSE(Stream& stream,
                                                                           http::response_header<> header) {
  auto res = EventStreamHeader(std::move(header));
  http::response_serializer<http::empty_body> sr(res);
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await http::async_write_header(stream, sr, token);
  if (ec) co_return base::Fail(detail::WriteError("start event stream", ec));
  co_return std::make_unique<SSE<Stream>>(stream, res.chunked());
}

}  // namespace kuv::chat
