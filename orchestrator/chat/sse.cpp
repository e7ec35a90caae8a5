#include "chat/sse.h"

namespace kuv::chat {

http::response<http::empty_body> EventStreamHeader(http::response_header<> header) {
  http::response<http::empty_body> res(std::move(header));
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache, no-transform");
  res.set(http::field::connection, "keep-alive");
  res.set("X-Accel-Buffering", "no");
  // No length is known: HTTP/1.1 sends the body in chunks, one per frame.
  res.chunked(res.version() >= 11);
  return res;
}

}  // namespace kuv::chat
