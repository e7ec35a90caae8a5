// Assertions on base::Result values that print the error when they fail.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

// The result holds a value.
#define ASSERT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& ok_result_ = (expr);                                                      \
    ASSERT_TRUE(ok_result_.has_value()) << #expr << ": " << ok_result_.error().Message(); \
  } while (0)

// Same check as ASSERT_OK, except that a failure is recorded and the test goes on, where
// ASSERT_TRUE returns from the enclosing function and so fits only functions returning void. The
// expression is evaluated once: the const reference keeps a temporary result alive until the block
// ends. The error is read only when the check failed, since gtest evaluates what is streamed in
// only then. The do/while (0) makes the whole a single statement that needs its own semicolon.
#define EXPECT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& ok_result_ = (expr);                                                      \
    EXPECT_TRUE(ok_result_.has_value()) << #expr << ": " << ok_result_.error().Message(); \
  } while (0)

// The result failed with an error that is `sentinel` by identity.
#define EXPECT_FAILS_WITH(expr, sentinel)                                                                            \
  do {                                                                                                               \
    const auto& fail_result_ = (expr);                                                                               \
    ASSERT_FALSE(fail_result_.has_value()) << #expr << " succeeded";                                                 \
    EXPECT_TRUE(::kuv::base::Is(fail_result_.error(), sentinel)) << #expr << ": " << fail_result_.error().Message(); \
  } while (0)
