#include "api/multipart.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/text.h"

namespace kuv::api {
namespace {

// A part's header block may not be longer than this.
constexpr size_t kHeaderLimit = 16 * 1024;
// How much of the body one fill asks for.
constexpr size_t kFillSize = 64 * 1024;

// "type/sub; key=value; key="quoted \" value"": the lower-cased type and the
// parameters by lower-cased key.
struct HeaderValue {
  std::string Type;
  std::map<std::string, std::string, std::less<>> Params;
};

HeaderValue ParseHeaderValue(std::string_view text) {
  HeaderValue out;
  size_t i = 0;
  auto until_semicolon = [&] {
    size_t end = text.find(';', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    i = end;
    return piece;
  };
  out.Type = base::AsciiLower(base::TrimSpace(until_semicolon()));
  while (i < text.size()) {
    ++i;  // the ';'
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      until_semicolon();
      continue;
    }
    std::string key = base::AsciiLower(base::TrimSpace(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Only a quote or a backslash is escaped: a Windows path sent as it
        // is keeps its backslashes.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        value += text[i];
      }
      if (i < text.size()) ++i;
      until_semicolon();
    } else {
      value = std::string(base::TrimSpace(until_semicolon()));
    }
    out.Params.emplace(std::move(key), std::move(value));
  }
  return out;
}

// The boundary rules of RFC 2046: 1 to 70 characters, not ending in a blank.
bool UsableBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<Multipart> Multipart::Open(std::string_view content_type, BodyReader* body) {
  if (body == nullptr) return std::nullopt;
  HeaderValue ct = ParseHeaderValue(content_type);
  if (ct.Type != "multipart/form-data") return std::nullopt;
  auto boundary = ct.Params.find("boundary");
  if (boundary == ct.Params.end() || !UsableBoundary(boundary->second)) return std::nullopt;
  return Multipart(boundary->second, body);
}

// The body is read as if it began with a line break, so that the first
// boundary is found like every other delimiter; what precedes it is the
// preamble and is dropped.
Multipart::Multipart(std::string boundary, BodyReader* body)
    : delimiter_("\r\n--" + boundary), body_(body), window_("\r\n") {}

base::Error Multipart::Broken(std::string_view why) {
  failed_ = base::Errorf("multipart: {}", why);
  return *failed_;
}

base::Result<bool> Multipart::Fill() {
  if (start_ > 0) {
    window_.erase(0, start_);
    start_ = 0;
  }
  const size_t had = window_.size();
  window_.resize(had + kFillSize);
  auto got = body_->Read(window_.data() + had, kFillSize);
  if (!got) {
    window_.resize(had);
    failed_ = got.error();
    return base::Fail(got.error());
  }
  window_.resize(had + *got);
  return *got > 0;
}

base::Result<size_t> Multipart::Read(char* buf, size_t n) {
  if (failed_) return base::Fail(*failed_);
  if (!in_part_ || n == 0) return size_t{0};
  for (;;) {
    std::string_view w = Window();
    size_t at = w.find(delimiter_);
    // Without a delimiter in view, its first bytes may be the window's last.
    size_t ready = at != std::string_view::npos    ? at
                   : w.size() >= delimiter_.size() ? w.size() - delimiter_.size() + 1
                                                   : 0;
    if (ready > 0) {
      size_t take = std::min(n, ready);
      std::memcpy(buf, w.data(), take);
      start_ += take;
      return take;
    }
    if (at == 0) {
      in_part_ = false;
      return size_t{0};
    }
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(Broken("the body ended inside a part"));
  }
}

base::Result<std::optional<Multipart::Part>> Multipart::Next() {
  if (failed_) return base::Fail(*failed_);
  if (done_) return std::optional<Part>();
  char sink[8192];
  // Skips the rest of the current part, or the preamble before the first.
  in_part_ = true;
  for (;;) {
    auto n = Read(sink, sizeof sink);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
  }
  // At the delimiter: then "--" to close, or blanks and a line break.
  auto need = [&](size_t bytes) -> base::Result<bool> {
    while (Window().size() < bytes) {
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return false;
    }
    return true;
  };
  auto enough = need(delimiter_.size() + 2);
  if (!enough) return base::Fail(enough.error());
  if (!*enough) {
    return base::Fail(Broken("the body ended at a boundary"));
  }
  start_ += delimiter_.size();
  if (Window().starts_with("--")) {
    done_ = true;
    return std::optional<Part>();
  }
  for (;;) {
    size_t eol = Window().find("\r\n");
    if (eol != std::string_view::npos) {
      if (Window().substr(0, eol).find_first_not_of(" \t") != std::string_view::npos) {
        return base::Fail(Broken("a boundary line holds more than the boundary"));
      }
      start_ += eol + 2;
      break;
    }
    if (Window().size() > kHeaderLimit) {
      return base::Fail(Broken("a boundary line holds more than the boundary"));
    }
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) {
      return base::Fail(Broken("the body ended at a boundary"));
    }
  }
  // The part's headers, up to an empty line.
  size_t end;
  for (;;) {
    std::string_view w = Window();
    end = w.starts_with("\r\n") ? 0 : w.find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (w.size() > kHeaderLimit) {
      return base::Fail(Broken("a part's headers are too long"));
    }
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) {
      return base::Fail(Broken("the body ended inside a part's headers"));
    }
  }
  if (end > kHeaderLimit) {
    return base::Fail(Broken("a part's headers are too long"));
  }
  Part part;
  std::string_view headers = Window().substr(0, end);
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return base::Fail(Broken("a part's header has no name"));
    }
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (base::EqualFoldAscii(name, "Content-Disposition")) {
      HeaderValue cd = ParseHeaderValue(value);
      if (auto it = cd.Params.find("name"); it != cd.Params.end()) part.Name = it->second;
      if (auto it = cd.Params.find("filename"); it != cd.Params.end()) part.FileName = it->second;
    } else if (base::EqualFoldAscii(name, "Content-Type")) {
      part.ContentType = std::string(value);
    }
  }
  start_ += end + (end == 0 ? 2 : 4);
  in_part_ = true;
  return std::optional<Part>(std::move(part));
}

PartStream::int_type PartStream::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (error_) return traits_type::eof();
  auto n = form_.Read(buf_, sizeof buf_);
  if (!n) {
    error_ = n.error();
    return traits_type::eof();
  }
  if (*n == 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + *n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace kuv::api
