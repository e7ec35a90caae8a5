// The runner's pieces that need no app: logs, ports, the state's JSON.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "apprunner/runner.h"
#include "base/portclaim.h"
#include "base/uniquefd.h"
#include "testing/tempdir.h"
#include "workshop/testapp.h"

namespace kuv::apprunner {
namespace {

namespace fs = std::filesystem;
using workshop::testapp::Put;

TEST(Logs, TailOfKeepsWholeLinesOfTheLastPart) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    int n;
    std::string want;
  };
  // A first line that the 64 KiB window cuts, then two whole lines.
  const std::string cut_line = std::string(70000, 'a') + "\n";
  // 65,528 bytes; with its line feed and "end\n" it makes 65,533, so a window of 65,536 bytes
  // begins three bytes earlier, on the last "aa\n" of the cut line, which must not show in the
  // result.
  const std::string whole = std::string(65536 - 8, 'b');
  // In the last case the file has 65,538 bytes, so the window begins exactly on the first 'd'.
  // That line is whole, yet it is dropped like a cut one, and nothing is left.
  const std::vector<Case> cases = {
      {"fewer lines than asked", "one\ntwo\n", 5, "one\ntwo"},
      {"the last lines", "1\n2\n3\n4\n", 2, "3\n4"},
      {"trailing line feeds", "1\n2\n\n\n", 1, "2"},
      {"no line asked", "1\n2\n", 0, ""},
      {"the cut first line is dropped", cut_line + whole + "\nend\n", 10, whole + "\nend"},
      {"a window that begins on a line still drops it", "x\n" + std::string(65536, 'd'), 10, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "log";
    Put(path, c.content);
    EXPECT_EQ(TailOf(path, c.n), c.want) << c.name;
  }
  // A log that does not exist reads as empty text, not as a failure.
  EXPECT_EQ(TailOf(dir / "missing", 10), "");
  EXPECT_EQ(Logs(dir.Path(), 10), "");
  // Both logs are there with different text, so a function that read the other one's file would be
  // noticed.
  Put(dir / ".kuv/server.log", "served\n");
  Put(dir / ".kuv/build.log", "built\n");
  EXPECT_EQ(Logs(dir.Path(), 10), "served");
  EXPECT_EQ(BuildLog(dir.Path(), 10), "built");
}

TEST(Logs, KeptToTwoMebibytes) {
  testing::TempDir dir;
  const std::string path = dir / "server.log";
  Put(path + ".1", "an older generation");
  // Exactly 2 MiB is still within the limit: the file stays, and the 19 bytes of the older
  // generation are left alone.
  Put(path, std::string(2 << 20, 'x'));
  KeepLogSmall(path);
  EXPECT_EQ(fs::file_size(path), 2u << 20);
  EXPECT_EQ(fs::file_size(path + ".1"), 19u);

  // One byte more moves the whole file to ".1", over the older generation, and leaves nothing at
  // the log's own path.
  Put(path, std::string((2 << 20) + 1, 'y'));
  KeepLogSmall(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path + ".1"), (2u << 20) + 1);
  KeepLogSmall(dir / "missing.log");
}

TEST(Ports, FreePortTakesThePreferredOneWhenFree) {
  auto any = FreePort(0);
  ASSERT_TRUE(any);
  EXPECT_GT(*any, 0);
  // The port given before is only a number and is not held, so asking for it by name gives it
  // again.
  auto same = FreePort(*any);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *any);

  // The address leaves the port at 0, so the system picks a free one, and getsockname reads back
  // which. The listening socket then keeps it occupied while FreePort is asked for it.
  base::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held.Get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);
  auto other = FreePort(taken);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, taken);
  EXPECT_GT(*other, 0);
}

// An app's server binds its port only once it is built: the port comes
// from below the range the system hands out by itself, and a port another
// launch holds the claim on is not picked again, even as the preferred one.
TEST(Ports, ClaimPortKeepsThePreferredOneUnlessAnotherLaunchHoldsIt) {
  auto first = ClaimPort(0);
  ASSERT_TRUE(first) << first.error().Message();
  const int port = first->Port();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, base::FirstEphemeralPort());
  EXPECT_TRUE(first->Held());

  // `first` is still alive and holds its claim, so the preferred port must be passed over.
  auto other = ClaimPort(port);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Port(), port);
  EXPECT_LT(other->Port(), base::FirstEphemeralPort());

  first->Release();
  auto same = ClaimPort(port);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Port(), port);
  // `same` holds the claim now, so taking it directly has to fail.
  EXPECT_FALSE(base::PortClaim::Take(port)) << "the preferred port is claimed as well";
}

TEST(States, JSONLeavesOutWhatIsEmpty) {
  State s;
  // The version is written even when it is 0; the empty step, problem and port are left out.
  EXPECT_EQ(base::Json(s).dump(), R"({"status":"stopped","version":0})");
  s.Status = kRunning;
  s.Port = 4100;
  s.Version = 3;
  s.Step = "Building the server";
  s.Problem = kChangeNotStarted;
  // Neither the sockets nor the screens appear in the JSON below, although both are set.
  s.Sockets = "/somewhere";
  s.Screens = ScreensLaunch{5173, "/apps/a/~pass/", 8080, {}};
  EXPECT_EQ(base::Json(s).dump(),
            R"({"status":"running","step":"Building the server","problem":"The latest change could not be )"
            R"(started.","port":4100,"version":3})");
  // The URL names the host "app" and carries no port, although the state has 4100.
  EXPECT_EQ(s.Addr().URL("/api/health"), "http://app/api/health");
  Launch l;
  // Port 0 and an empty path add nothing, so the lists hold only what the second call gave.
  l.ReachDatabase(0, "");
  l.ReachDatabase(3306, "/run/db");
  EXPECT_EQ(l.Connect, std::vector<int>{3306});
  EXPECT_EQ(l.Write, std::vector<std::string>{"/run/db"});
}

}  // namespace
}  // namespace kuv::apprunner
