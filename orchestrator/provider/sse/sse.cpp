#include "provider/sse/sse.h"

#include <algorithm>
#include <cstring>

namespace kuv::sse {

using base::Fail;

const base::Error ErrLineTooLong = base::Error::Sentinel("sse: line too long");

base::Result<std::optional<std::string>> LineReader::Next(const base::Context& ctx) {
  size_t scanned = off_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - off_ > kMaxLine) return Fail(ErrLineTooLong);
      size_t end = nl;
      if (end > off_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(off_, end - off_);
      off_ = nl + 1;
      return line;
    }
    if (buf_.size() - off_ > kMaxLine) return Fail(ErrLineTooLong);
    if (eof_) {
      if (off_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(off_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      off_ = buf_.size();
      return line;
    }
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    scanned = buf_.size();
    char chunk[65536];
    auto n = body_.Read(ctx, chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

bool IsEventStream(const outbound::Response& resp) {
  return resp.HeaderValue("Content-Type").starts_with("text/event-stream");
}

namespace {

class FilteredBody final : public outbound::Reader {
 public:
  explicit FilteredBody(std::unique_ptr<outbound::Reader> inner) : inner_(std::move(inner)), lines_(*inner_) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    while (off_ == out_.size()) {
      if (failed_) return Fail(*failed_);
      if (ended_) return 0;
      out_.clear();
      off_ = 0;
      auto line = lines_.Next(ctx);
      if (!line) {
        failed_ = line.error();
        continue;
      }
      if (!*line) {
        ended_ = true;
        continue;
      }
      const std::string& l = **line;
      if (l.starts_with(":")) continue;
      if (l.empty()) {
        if (last_empty_) continue;
        last_empty_ = true;
        out_ = "\n";
        continue;
      }
      last_empty_ = false;
      out_ = l;
      out_.push_back('\n');
    }
    size_t k = std::min(n, out_.size() - off_);
    std::memcpy(buf, out_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::unique_ptr<outbound::Reader> inner_;
  LineReader lines_;
  std::string out_;
  size_t off_ = 0;
  bool last_empty_ = true;
  bool ended_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace

std::unique_ptr<outbound::Reader> WithoutEmptyEvents(std::unique_ptr<outbound::Reader> body) {
  return std::make_unique<FilteredBody>(std::move(body));
}

base::Result<std::optional<Event>> Decoder::Next(const base::Context& ctx) {
  Event ev;
  bool has_data = false;
  for (;;) {
    auto line = lines_.Next(ctx);
    if (!line) return Fail(line.error());
    if (!*line) return std::optional<Event>();
    std::string_view l = **line;
    if (l.empty()) {
      if (has_data || !ev.Type.empty()) return std::optional<Event>(std::move(ev));
      continue;
    }
    if (l.front() == ':') continue;
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (value.starts_with(" ")) value.remove_prefix(1);
    }
    if (field == "event") {
      ev.Type = value;
    } else if (field == "data") {
      if (has_data) ev.Data.push_back('\n');
      ev.Data.append(value);
      has_data = true;
    }
  }
}

}  // namespace kuv::sse
