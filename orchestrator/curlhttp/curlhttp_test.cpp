#include "curlhttp/curlhttp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kuv::curlhttp {
namespace {

TEST(HeaderList, EmptyValuesAreSentAsEmptyNotDropped) {
  // libcurl drops "Name:" and sends "Name;" as an empty header; a
  // suppressed header is the "Name:" line, which libcurl never sends.
  HeaderList list({{"X-Api-Key", "sk-1"}, {"Expect", ""}, {"Accept", "text/event-stream"}});
  list.Suppress("Expect");
  std::vector<std::string> lines;
  for (curl_slist* l = list.get(); l != nullptr; l = l->next) lines.emplace_back(l->data);
  EXPECT_EQ(lines, (std::vector<std::string>{"X-Api-Key: sk-1", "Expect;", "Accept: text/event-stream", "Expect:"}));
  EXPECT_EQ(HeaderList({}).get(), nullptr);
}

TEST(HeaderValue, FirstMatchIgnoringCase) {
  useragent::Headers h = {{"Content-Type", "text/plain"}, {"retry-after", "3"}, {"Retry-After", "9"}};
  EXPECT_EQ(HeaderValue(h, "content-type"), "text/plain");
  EXPECT_EQ(HeaderValue(h, "RETRY-AFTER"), "3");
  EXPECT_EQ(HeaderValue(h, "Location"), "");
}

}  // namespace
}  // namespace kuv::curlhttp
