#include "provider/sse/sse.h"

#include <algorithm>
#include <cstring>

namespace kuv::provider::sse {

using base::Fail;

const base::Error ErrLineTooLong = base::Error::Sentinel("sse: line too long");

namespace {

constexpr size_t kReadSize = 64 << 10;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What the last line reader and decoder that ended on this thread let go
// of; empty (no capacity) when nothing is kept.
thread_local std::string sse_spare_line;
thread_local std::string sse_spare_data;

std::string SseTakeSpare(std::string& spare) {
  std::string out;
  out.swap(spare);
  out.clear();
  return out;
}

void SseKeepSpare(std::string& spare, std::string& buf) {
  if (buf.capacity() <= kKeptBuffer && buf.capacity() > spare.capacity()) spare.swap(buf);
}

}  // namespace

LineReader::LineReader(provider::outbound::Reader& body) : body_(body), buf_(SseTakeSpare(sse_spare_line)) {}

LineReader::~LineReader() { SseKeepSpare(sse_spare_line, buf_); }

base::Result<> LineReader::Fill(const base::Context& ctx) {
  if (off_ > 0 && buf_.size() - end_ < kReadSize) {
    std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
    end_ -= off_;
    cr_ = cr_ == kNoCr ? kNoCr : cr_ - off_;
    cr_scanned_ = std::max(cr_scanned_, off_) - off_;
    off_ = 0;
  }
  if (buf_.size() - end_ < kReadSize) buf_.resize(end_ + kReadSize);
  auto n = body_.Read(ctx, buf_.data() + end_, buf_.size() - end_);
  if (!n) return Fail(n.error());
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

LineReader::Scanned LineReader::Scan(std::string_view& line) {
  if (!started_) [[unlikely]] {
    if (end_ - off_ < kByteOrderMark.size() && !eof_) return Scanned::kNone;
    started_ = true;
    if (std::string_view(buf_.data() + off_, end_ - off_).starts_with(kByteOrderMark)) off_ += kByteOrderMark.size();
  }
  if (skip_lf_) [[unlikely]] {
    if (off_ == end_) return Scanned::kNone;
    if (buf_[off_] == '\n') ++off_;
    skip_lf_ = false;
  }
  // Carriage returns are looked for once over what has arrived rather than
  // within every line: most streams have none, and then each line costs
  // one search for its line feed.
  if (cr_ == kNoCr && cr_scanned_ < end_) {
    const size_t from = std::max(cr_scanned_, off_);
    const char* cr = static_cast<const char*>(std::memchr(buf_.data() + from, '\r', end_ - from));
    cr_ = cr != nullptr ? static_cast<size_t>(cr - buf_.data()) : kNoCr;
    cr_scanned_ = cr != nullptr ? cr_ + 1 : end_;
  }
  const char* base = buf_.data() + off_;
  const size_t avail = end_ - off_;
  const size_t limit = cr_ == kNoCr ? avail : cr_ - off_;  // no line feed counts past a carriage return
  const char* lf = static_cast<const char*>(std::memchr(base + scanned_, '\n', limit - scanned_));
  const char* eol = lf != nullptr ? lf : cr_ == kNoCr ? nullptr : buf_.data() + cr_;
  if (eol == nullptr) {
    if (avail > kMaxLine) return Scanned::kTooLong;
    scanned_ = avail;
    if (!eof_ || avail == 0) return Scanned::kNone;
    // The last line, without a line end.
    off_ = end_;
    scanned_ = 0;
    line = std::string_view(base, avail);
    return Scanned::kLine;
  }
  const size_t len = static_cast<size_t>(eol - base);
  if (len > kMaxLine) return Scanned::kTooLong;
  off_ += len + 1;
  scanned_ = 0;
  // A carriage return may be the first half of a pair whose line feed has
  // not arrived yet.
  skip_lf_ = *eol == '\r';
  if (skip_lf_) cr_ = kNoCr;
  line = std::string_view(base, len);
  return Scanned::kLine;
}

base::Result<std::optional<std::string_view>> LineReader::NextBuffered() {
  std::string_view line;
  switch (Scan(line)) {
    case Scanned::kLine: return line;
    case Scanned::kNone: return std::nullopt;
    case Scanned::kTooLong: break;
  }
  return Fail(ErrLineTooLong);
}

bool LineReader::Take(const base::Context& ctx, std::string_view& line) {
  for (;;) {
    switch (Scan(line)) {
      case Scanned::kLine: return true;
      case Scanned::kTooLong: failed_ = ErrLineTooLong; return false;
      case Scanned::kNone: break;
    }
    if (eof_) {
      failed_.reset();
      return false;
    }
    if (auto r = Fill(ctx); !r) {
      failed_ = r.error();
      return false;
    }
  }
}

base::Result<std::optional<std::string_view>> LineReader::Next(const base::Context& ctx) {
  std::string_view line;
  if (Take(ctx, line)) return line;
  if (failed_) return Fail(*failed_);
  return std::nullopt;
}

bool IsEventStream(const provider::outbound::Response& resp) {
  return resp.HeaderValue("Content-Type").starts_with("text/event-stream");
}

namespace {

class FilteredBody final : public provider::outbound::Reader {
 public:
  explicit FilteredBody(std::unique_ptr<provider::outbound::Reader> inner)
      : inner_(std::move(inner)), lines_(*inner_) {}

  // Hands over as many whole lines as are at hand, waiting for the body only
  // when it has nothing to give at all.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    size_t out = 0;
    while (out < n) {
      if (!pending_.empty()) {
        size_t k = std::min(n - out, pending_.size());
        std::memcpy(buf + out, pending_.data(), k);
        pending_.remove_prefix(k);
        out += k;
        continue;
      }
      if (pending_lf_) {
        buf[out++] = '\n';
        pending_lf_ = false;
        continue;
      }
      if (failed_) {
        if (out > 0) break;
        return Fail(*failed_);
      }
      if (ended_) break;
      auto line = out == 0 ? lines_.Next(ctx) : lines_.NextBuffered();
      if (!line) {
        failed_ = line.error();
        continue;
      }
      if (!*line) {
        ended_ = out == 0;
        break;
      }
      std::string_view l = **line;
      if (l.starts_with(":")) continue;
      if (l.empty()) {
        if (last_empty_) continue;
        last_empty_ = true;
        pending_lf_ = true;
        continue;
      }
      last_empty_ = false;
      pending_ = l;
      pending_lf_ = true;
    }
    return out;
  }

 private:
  std::unique_ptr<provider::outbound::Reader> inner_;
  LineReader lines_;
  std::string_view pending_;  // the rest of the line being handed over
  bool pending_lf_ = false;   // its line feed is still to be handed over
  bool last_empty_ = true;
  bool ended_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace

std::unique_ptr<provider::outbound::Reader> WithoutEmptyEvents(std::unique_ptr<provider::outbound::Reader> body) {
  return std::make_unique<FilteredBody>(std::move(body));
}

Decoder::Decoder(provider::outbound::Reader& body) : lines_(body) { ev_.Data = SseTakeSpare(sse_spare_data); }

Decoder::~Decoder() { SseKeepSpare(sse_spare_data, ev_.Data); }

base::Result<const Event*> Decoder::Next(const base::Context& ctx) {
  ev_.Type.clear();
  ev_.Data.clear();
  bool has_data = false;
  for (;;) {
    std::string_view l;
    if (!lines_.Take(ctx, l)) {
      if (lines_.Failure()) return Fail(*lines_.Failure());
      return nullptr;
    }
    if (l.empty()) {
      if (has_data) {
        ev_.Data.reserve(ev_.Data.size() + kDataRoom);
        return &ev_;
      }
      ev_.Type.clear();
      continue;
    }
    if (l.front() == ':') continue;
    // Nearly every line is "data:" or "event:"; those are told by their
    // first bytes without looking for the colon.
    std::string_view field, value;
    if (l.starts_with("data:")) {
      field = "data";
      value = l.substr(5);
    } else if (l.starts_with("event:")) {
      field = "event";
      value = l.substr(6);
    } else if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
    } else {
      field = l;
    }
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field.size() == 4 && field == "data") {
      if (has_data) ev_.Data.push_back('\n');
      ev_.Data.append(value);
      has_data = true;
    } else if (field == "event") {
      ev_.Type.assign(value);
    }
  }
}

}  // namespace kuv::provider::sse
