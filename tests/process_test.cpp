// The child of a process test: what it writes is read while it runs, so a
// program that writes much (a server logging each request) never waits on
// a full pipe while the test is busy with something else.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "process.h"
#include "testing/tempdir.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

TEST(Child, ItsOutputIsReadWhileTheTestLooksElsewhere) {
  const testing::TempDir dir("kuv-process-");
  const std::string mark = dir.Path() + "/written";
  // Far more than a pipe holds, on both streams; then a mark in a file.
  testproc::Child child(
      {"/bin/sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; : > \"$0\"; exec sleep 30", mark},
      {});
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the child waited on a pipe nobody read";
  // What it wrote is all there, and the wait for text sees it.
  EXPECT_TRUE(child.WaitForErr(std::string(1024, '\0'), 5s));
  child.Signal(SIGTERM);
  const testproc::Outcome o = child.Wait(10s);
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(o.out.size(), 1048576U);
  EXPECT_EQ(o.err.size(), 1048576U);
}

}  // namespace
}  // namespace kuv
