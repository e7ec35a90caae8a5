// The check of a refusal's words in the tests' tables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kuv::workshop {

// `got` is `want`, or begins with it when `want` ends in "..." (the rest is
// a library's words).
inline void ExpectWords(const std::string& got, std::string_view want, std::string_view name) {
  if (want.ends_with("...")) {
    want.remove_suffix(3);
    EXPECT_TRUE(got.starts_with(want)) << name << ": " << got;
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

}  // namespace kuv::workshop
