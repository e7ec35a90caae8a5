// A multipart/form-data body read part by part while it arrives: the
// reader holds one window of the body at a time, so a part of any size
// can be copied on (into the file store, say) without being kept whole.
//
//   auto form = Multipart::Open(req.Header("Content-Type"), req.Body.get());
//   while (auto part = form->Next()) {
//     if (!*part) break;                          // the closing boundary
//     if ((*part)->Name == "file") copy from form->Read(...)
//   }                                             // an error: not a form
//
// A failure is sticky: once the body broke or was malformed, every later
// call answers the same error.
#pragma once

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"

namespace kuv::api {

class Multipart {
 public:
  struct Part {
    std::string Name;      // the "name" of its Content-Disposition
    std::string FileName;  // its "filename"; empty for a plain field
    std::string ContentType;
  };

  // A reader for a multipart/form-data Content-Type with a usable
  // boundary; nothing for any other type or without a body.
  static std::optional<Multipart> Open(std::string_view content_type, BodyReader* body);

  // The next part's headers, skipping what was left unread of the current
  // part; nothing once the closing boundary is read.
  base::Result<std::optional<Part>> Next();
  // Up to `n` bytes of the current part; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  Multipart(std::string boundary, BodyReader* body);
  // More of the body into the window; false at its end.
  base::Result<bool> Fill();
  // Records why the body is malformed, so that every later call fails
  // the same way; returns that error.
  base::Error Broken(std::string_view why);
  std::string_view Window() const { return std::string_view(window_).substr(start_); }

  std::string delimiter_;  // "\r\n--" and the boundary
  BodyReader* body_;
  std::string window_;  // read but not yet handed out, from start_
  size_t start_ = 0;
  bool in_part_ = false;  // between a part's headers and its delimiter
  bool done_ = false;     // the closing boundary was read
  std::optional<base::Error> failed_;
};

// The current part of a form as an input stream, for writers that take
// one. A failure of the form ends the stream and stays in Error().
class PartStream : public std::streambuf {
 public:
  explicit PartStream(Multipart& form) : form_(form) {}
  const std::optional<base::Error>& Error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  Multipart& form_;
  char buf_[64 * 1024];
  std::optional<base::Error> error_;
};

}  // namespace kuv::api
