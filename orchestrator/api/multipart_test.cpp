// The streamed form reader, fed in pieces of every size so that a
// delimiter split across reads is found all the same.
#include "api/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kuv::api {
namespace {

// A body handed out `step` bytes at a time.
class Pieces final : public BodyReader {
 public:
  // A step of 0 would make the first Read answer 0, which the form reader takes as the end of the
  // body.
  Pieces(std::string body, size_t step) : body_(std::move(body)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The remainder is one of the three bounds, so once the text is used up Read answers 0, and
    // Multipart::Fill reports that as the end.
    size_t take = std::min({n, step_, body_.size() - at_});
    std::memcpy(buf, body_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string body_;
  size_t step_;
  size_t at_ = 0;
};

// The quotes send the boundary through the quoted branch of ParseHeaderValue; the delimiter
// searched for is then "\r\n--b0und", nine characters.
constexpr std::string_view kType = "multipart/form-data; boundary=\"b0und\"";

// "name=filename:data" for each part, or the error.
std::string Parts(std::string body, size_t step) {
  // Must outlive the form, which keeps only a pointer to it.
  Pieces reader(std::move(body), step);
  auto form = Multipart::Open(kType, &reader);
  if (!form) return "not a form";
  std::string out;
  for (;;) {
    auto part = form->Next();
    // The error is added to what was read before it, so a case also states how far the reader
    // came.
    if (!part) return out + "error: " + part.error().Message();
    if (!*part) return out;
    out += (*part)->Name + "=" + (*part)->FileName + ":";
    // Smaller than most of the parts' data, so one part takes several reads and what did not fit
    // has to stay in the window.
    char buf[5];
    for (;;) {
      auto n = form->Read(buf, sizeof buf);
      if (!n) return out + "error: " + n.error().Message();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    out += ";";
  }
}

TEST(Multipart, PartsInPiecesOfEverySize) {
  // Near misses: "\r\n--b0un" matches eight of the delimiter's nine characters, and the closing
  // line break belongs to the data, since the delimiter brings its own.
  const std::string data = "line one\r\n--b0un not yet\r\n-- and \r\n";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"field and file",
       "--b0und\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
       "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".txt\"\r\n"
       "Content-Type: text/plain\r\n\r\n" +
           data + "\r\n--b0und--\r\n",
       "note=:hi;file=a \"q\".txt:" + data + ";"},
      {"preamble and padding", "ignored\r\n--b0und  \r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n--b0und--",
       "x=:;"},
      {"no parts", "--b0und--\r\n", ""},
      {"ends inside a part", "--b0und\r\nContent-Disposition: form-data; name=x\r\n\r\nabc",
       "x=:error: multipart: the body ended inside a part"},
      {"ends inside headers", "--b0und\r\nContent-Disposition: form-data",
       "error: multipart: the body ended inside a part's headers"},
      {"no boundary at all", "just text", "error: multipart: the body ended inside a part"},
      {"junk after a boundary", "--b0und junk\r\n\r\n\r\n--b0und--",
       "error: multipart: a boundary line holds more than the boundary"},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 3 are shorter than the delimiter and must split it; the largest hands over
    // each body in one read. All have to give the same text.
    for (size_t step : {size_t{1}, size_t{3}, size_t{11}, size_t{1} << 20}) {
      EXPECT_EQ(Parts(c.body, step), c.want) << c.name << ", step " << step;
    }
  }
}

TEST(Multipart, OnlyFormDataWithAUsableBoundary) {
  Pieces reader("", 1);
  // Type and parameter name are matched without regard to case.
  EXPECT_TRUE(Multipart::Open("Multipart/Form-Data; Boundary=x", &reader));
  // The two form-data types fail on a missing and an empty boundary; the other three fail on the
  // type, before any boundary is looked at.
  for (std::string_view type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                                "multipart/mixed; boundary=x", "text/plain; boundary=x"}) {
    EXPECT_FALSE(Multipart::Open(type, &reader)) << type;
  }
  EXPECT_FALSE(Multipart::Open(kType, nullptr));
}

TEST(Multipart, ABodyFailureSticks) {
  struct Broken final : BodyReader {
    base::Result<size_t> Read(char*, size_t) override { return base::Fail(ErrBodyTooLarge); }
  } broken;
  auto form = Multipart::Open(kType, &broken);
  ASSERT_TRUE(form);
  auto first = form->Next();
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrBodyTooLarge));
  char c;
  // Read and Next both answer from the stored failure before they touch the body again.
  EXPECT_FALSE(form->Read(&c, 1));
  EXPECT_FALSE(form->Next());
}

}  // namespace
}  // namespace kuv::api
