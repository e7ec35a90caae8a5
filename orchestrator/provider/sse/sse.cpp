#include "provider/sse/sse.h"

#include <algorithm>
#include <cstring>

namespace kuv::provider::sse {

using base::Fail;

const base::Error ErrLineTooLong = base::Error::Sentinel("sse: line too long");

namespace {

constexpr size_t kReadSize = 64 << 10;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

base::Result<> LineReader::Fill(const base::Context& ctx) {
  if (off_ > 0 && buf_.size() - end_ < kReadSize) {
    std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
    end_ -= off_;
    off_ = 0;
  }
  if (buf_.size() - end_ < kReadSize) buf_.resize(end_ + kReadSize);
  auto n = body_.Read(ctx, buf_.data() + end_, buf_.size() - end_);
  if (!n) return Fail(n.error());
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

base::Result<std::optional<std::string_view>> LineReader::NextBuffered() {
  if (!started_) {
    if (end_ - off_ < kByteOrderMark.size() && !eof_) return std::nullopt;
    started_ = true;
    if (std::string_view(buf_.data() + off_, end_ - off_).starts_with(kByteOrderMark)) off_ += kByteOrderMark.size();
  }
  if (skip_lf_) {
    if (off_ == end_) return std::nullopt;
    if (buf_[off_] == '\n') ++off_;
    skip_lf_ = false;
  }
  const char* base = buf_.data() + off_;
  const size_t avail = end_ - off_;
  const char* from = base + scanned_;
  const char* lf = static_cast<const char*>(std::memchr(from, '\n', avail - scanned_));
  const char* cr = static_cast<const char*>(std::memchr(from, '\r', (lf != nullptr ? lf : base + avail) - from));
  const char* eol = cr != nullptr ? cr : lf;
  if (eol == nullptr) {
    if (avail > kMaxLine) return Fail(ErrLineTooLong);
    scanned_ = avail;
    if (!eof_ || avail == 0) return std::nullopt;
    // The last line, without a line end.
    off_ = end_;
    scanned_ = 0;
    return std::string_view(base, avail);
  }
  const size_t len = static_cast<size_t>(eol - base);
  if (len > kMaxLine) return Fail(ErrLineTooLong);
  off_ += len + 1;
  scanned_ = 0;
  // A carriage return may be the first half of a pair whose line feed has
  // not arrived yet.
  skip_lf_ = *eol == '\r';
  return std::string_view(base, len);
}

base::Result<std::optional<std::string_view>> LineReader::Next(const base::Context& ctx) {
  for (;;) {
    auto line = NextBuffered();
    if (!line || *line) return line;
    if (eof_) return std::optional<std::string_view>();
    if (auto r = Fill(ctx); !r) return Fail(r.error());
  }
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

base::Result<const Event*> Decoder::Next(const base::Context& ctx) {
  ev_.Type.clear();
  ev_.Data.clear();
  bool has_data = false;
  for (;;) {
    auto line = lines_.Next(ctx);
    if (!line) return Fail(line.error());
    if (!*line) return nullptr;
    std::string_view l = **line;
    if (l.empty()) {
      if (has_data) {
        ev_.Data.reserve(ev_.Data.size() + kDataRoom);
        return &ev_;
      }
      ev_.Type.clear();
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
      ev_.Type.assign(value);
    } else if (field == "data") {
      if (has_data) ev_.Data.push_back('\n');
      ev_.Data.append(value);
      has_data = true;
    }
  }
}

}  // namespace kuv::provider::sse
