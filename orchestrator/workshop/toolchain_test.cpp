/*
 * Tests for finding programs, checking their versions and building a child's environment, run
 * mostly against small shell scripts written into a temporary folder. A test writes its scripts
 * first, points SHELL and PATH at them, then makes a Toolchain and compares the folders, messages
 * and checks it gives. Toolchain::From takes the folders as given, which keeps the requirement
 * tests independent of the computer's own PATH. One test looks for the real go instead of a
 * script.
 */
#include "workshop/toolchain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "testing/peer.h"
#include "testing/scopedenv.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

// The "#!/bin/sh" line and the execute bit in the default mode let the file be started by its
// path, as a real program would be.
void Script(const std::string& path, const std::string& body, fs::perms mode = fs::perms::owner_all) {
  Put(path, "#!/bin/sh\n" + body);
  fs::permissions(path, mode);
}

using Env = kuv::testing::ScopedEnv;

TEST(Toolchain, SearchesCarriedThenLoginThenServerOnce) {
  testing::TempDir dir;
  const std::string carried = dir / "carried";
  const std::string later = dir / "later";
  fs::create_directories(carried);
  fs::create_directories(later);
  // The login shell prints its PATH with the carried folder in it again; it
  // must not see the server's secrets.
  Script(dir / "shell", "env > " + (dir / "shell.env") + "\nprintf %s \"" + carried + ":" + later + ":\"\n");
  Env shell("SHELL", dir / "shell");
  Env secret("KUV_SESSION_SECRET", "hush");
  Env path("PATH", "/usr/bin:" + later + ":/bin");
  Toolchain tc({carried});
  // The shell gives carried, later and an empty piece after its last colon; PATH gives /usr/bin,
  // later and /bin. Repeats keep their first place and the empty piece adds no folder, so six
  // names and a blank become four.
  EXPECT_THAT(tc.Dirs(), ::testing::ElementsAre(carried, later, "/usr/bin", "/bin"));
  // The fake shell writes this file when it runs, so it is read only after Dirs() has given its
  // answer.
  const std::string seen = Get(dir / "shell.env");
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("KUV_")));
  EXPECT_THAT(seen, ::testing::HasSubstr("PATH=/usr/bin:" + later + ":/bin"));

  // A non-executable match in an earlier folder is passed over.
  Put(carried + "/tool", "not a program");
  Script(later + "/tool", "echo tool 2.3.4\n");
  EXPECT_EQ(*tc.Find("tool"), later + "/tool");
  EXPECT_EQ(tc.Find("nothing").error().Message(), "nothing is not installed on this computer");
  // A name with a slash is taken as a path and not searched for, so later/tool does not stand in
  // for it, and the message leaves out "on this computer".
  EXPECT_EQ(tc.Find(carried + "/tool").error().Message(), carried + "/tool is not installed");
  EXPECT_EQ(tc.Path(), carried + ":" + later + ":/usr/bin:/bin");
}

TEST(Toolchain, NoShellMeansShAndASilentShellAddsNothing) {
  testing::TempDir dir;
  Script(dir / "quiet", "true\n");
  {
    Env shell("SHELL", dir / "quiet");
    Env path("PATH", "/bin");
    Toolchain tc({});
    EXPECT_THAT(tc.Dirs(), ::testing::ElementsAre("/bin"));
  }
  // With PATH empty the server adds no folder, so whatever Dirs() holds here must come from the
  // fallback shell.
  Env no_shell("SHELL", nullptr);
  Env path("PATH", "");
  Toolchain tc({});
  EXPECT_FALSE(tc.Dirs().empty());  // /bin/sh -l has a PATH of its own
  auto fixed = Toolchain::From({dir.Path()});
  EXPECT_THAT(fixed->Dirs(), ::testing::ElementsAre(dir.Path()));
}

TEST(Toolchain, ChecksEachRequirement) {
  testing::TempDir dir;
  Script(dir / "new", "echo go version go1.19.8 linux/amd64\n");
  Script(dir / "plain", "echo no number here 7\n");
  Script(dir / "broken", "exit 3\n");
  // Like go, it knows no command named as itself.
  Script(dir / "strict", "test \"$*\" = version || exit 2\necho go version go1.19.8 linux/amd64\n");
  auto tc = Toolchain::From({dir.Path()});
  // The results come back in the order of the requirements, and the checks below rely on it: 0 and
  // 1 are "new", 2 and 3 "plain", 4 "broken", 5 "gone", 6 and 7 "strict".
  const auto checks =
      tc->CheckAll(base::Context::Background(), {{"new", "Go", {"version"}, "1.19", ""},
                                                 {"new", "Go", {"version"}, "1.20", ""},
                                                 {"plain", "Plain", {}, "1.0", ""},
                                                 {"plain", "Plain", {}, "", ""},
                                                 {"broken", "Broken", {}, "", ""},
                                                 {"gone", "Gone", {}, "", ""},
                                                 {"strict", "Strict", {"version"}, "1.19", ""},
                                                 {"strict", "Strict", {"strict", "version"}, "1.19", ""}});
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_TRUE(checks[0].Ready);
  EXPECT_EQ(checks[0].Version, "1.19.8");
  EXPECT_FALSE(checks[1].Ready);
  EXPECT_EQ(checks[1].Reason, "Go 1.19.8 is installed, and this needs 1.20 or newer.");
  EXPECT_FALSE(checks[2].Ready);
  // The lone 7 that the script prints is not read as a version, so the version is empty and leaves
  // two spaces in the sentence. With no minimum, as in the next check, the same program is ready.
  EXPECT_EQ(checks[2].Reason, "Plain  is installed, and this needs 1.0 or newer.");
  EXPECT_TRUE(checks[3].Ready);
  EXPECT_EQ(checks[4].Reason, "Broken is installed but did not start.");
  EXPECT_EQ(checks[5].Reason, "Gone is not installed on this computer.");
  // The probe as the templates write it, the whole command, is run the same.
  for (size_t i : {6u, 7u}) EXPECT_TRUE(checks[i].Ready) << checks[i].Reason;
}

TEST(Toolchain, FindsDebiansGoReady) {
  Toolchain tc({});
  if (!tc.Find("go")) KUV_PEER_MISSING() << "no Go on this computer (scripts/install-deps test installs golang-go)";
  const ToolCheck c = tc.Check(base::Context::Background(), {"go", "Go", {"version"}, "1.19", ""});
  EXPECT_TRUE(c.Ready) << c.Reason;
}

// Parts compare as numbers, so 1.9 is below 1.10 although its text sorts after it. A missing part
// counts as 0 (1.24 meets 1.24.0, 20 misses 20.1), and an empty version fails even an empty
// minimum.
TEST(Toolchain, VersionsCompareByNumber) {
  struct Case {
    const char* Version;
    const char* Minimum;
    bool Want;
  } cases[] = {{"1.24", "1.24.0", true}, {"1.25.1", "1.24", true}, {"20", "20.1", false},
               {"1.9", "1.10", false},   {"", "", false},          {"2.x", "2.0", true}};
  for (const Case& c : cases) EXPECT_EQ(AtLeast(c.Version, c.Minimum), c.Want) << c.Version << " " << c.Minimum;
}

TEST(Toolchain, CleanEnvCarriesNoPathAndNoSetting) {
  Env secret("KUV_ENCRYPTION_KEYS", "k");
  Env home("HOME", "/home/x");
  Env lower("lang", "x");
  const auto env = CleanEnv();
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("PATH=")) << e;
    EXPECT_FALSE(e.starts_with("KUV_")) << e;
    EXPECT_FALSE(e.starts_with("lang=")) << e;
  }
  EXPECT_THAT(env, ::testing::Contains("HOME=/home/x"));
  // Stops the test before end() - 3 could point ahead of the first element.
  ASSERT_GE(env.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(env.end() - 3, env.end()),
              ::testing::ElementsAre("TERM=dumb", "NO_COLOR=1", "CI=1"));
}

}  // namespace
}  // namespace kuv::workshop
