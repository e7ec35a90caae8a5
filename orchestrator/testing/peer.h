// A peer a test needs (a program, a server, an npm fixture, or the root
// account CI runs as) that this computer lacks. On a developer's machine the test skips, saying which peer
// and how to get it; under CI, where scripts/install-deps test has installed
// every peer, its absence is a fault of the set-up and fails the test, so
// that a green run shows that the test ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace kuv::testing {

inline bool UnderCi() { return std::getenv("CI") != nullptr; }

}  // namespace kuv::testing

// Ends the test (or its SetUp): a skip on a developer's machine, a failure
// under CI; the reason streams in:
//   KUV_PEER_MISSING() << "sshd is not installed (package openssh-server)";
#define KUV_PEER_MISSING()                                                            \
  return GTEST_MESSAGE_(                                                              \
      ::kuv::testing::UnderCi() ? "a peer the test needs is missing under CI: " : "", \
      ::kuv::testing::UnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip)
