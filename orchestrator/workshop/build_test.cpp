// Builds of a small app whose steps are shell commands, run in their cage
// through the server program.
#include "workshop/build.h"
#include "testing/peer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/uniquefd.h"
#include "testing/scopedenv.h"
#include "testing/sockets.h"
#include "testing/tempdir.h"
#include "workshop/taskgroup.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;

Step Sh(std::string label, std::string script) { return Step{std::move(label), {"sh", "-c", std::move(script)}}; }

// Each step counts its runs in a file under server/bin, an output.
class Builds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CageUnavailable(); !why.empty()) GTEST_SKIP() << why;
    server_.Key = "go";
    server_.Start = {"bin/server"};
    server_.Outputs = {"bin"};
    Step compile = Sh("Building the server",
                      "mkdir -p bin && echo built > bin/server && echo \"$CGO_ENABLED $GOPROXY\" > bin/env && "
                      "echo {database}-x > bin/db && echo . >> bin/compile");
    compile.Env = {"CGO_ENABLED=1"};
    Step mod = Sh("Fetching modules", "mkdir -p bin && echo . >> bin/mod");
    mod.When = {"go.mod"};
    server_.Build = {compile, mod};
    server_.Verify = Sh("Checking the server", "echo verified");
    screens_.Key = "react";
    screens_.Outputs = {"dist", "node_modules"};
    Step install = Sh("Installing packages", "mkdir node_modules && echo . >> node_modules/.installs");
    install.Creates = "node_modules";
    screens_.Build = {install, Sh("Building the screens", "mkdir -p dist && echo '<p>' > dist/index.html")};
    MakeApp(dir_ / "app");
  }

  void MakeApp(const std::string& root) {
    root_ = root;
    Put(root + "/server/go.mod", "module app\n");
    Put(root + "/server/internal/app/notes.go", "package app\n");
    Put(root + "/web/src/Root.tsx", "root\n");
    Put(root + "/.kuv/server.json", "{\"key\": \"go\"}");
    Put(root + "/.git/HEAD", "ref: refs/heads/main\n");
    Put(root + "/data/records", "r");
  }

  Target App() const { return {root_, &server_, &screens_, "mariadb", cache_}; }
  Builder Make(base::Duration timeout = {}) const {
    return Builder(Toolchain::From({"/usr/bin", "/bin"}), timeout, KUV_BINARY);
  }
  std::string Runs(std::string_view what) const { return Get(root_ + "/server/bin/" + std::string(what)); }
  base::Result<> BuildIt(const Builder& b, std::vector<std::string>* labels = nullptr) const {
    return b.Build(
        base::Context::Background(),
        [&](std::string_view l) {
          if (labels) labels->emplace_back(l);
        },
        App());
  }

  testing::TempDir dir_{"kuv-build-"};
  std::string root_;
  std::string cache_;  // empty: beside the app, as the server has it
  Recipe server_, screens_;
};

TEST_F(Builds, SkipsWhatHasNotChanged) {
  const Builder b = Make();
  std::vector<std::string> labels;
  ASSERT_TRUE(BuildIt(b, &labels)) << Get(root_ + "/.kuv/build.log");
  EXPECT_EQ(labels.size(), 4U);
  EXPECT_EQ(Runs("env"), "1 off\n") << "the step's own CGO_ENABLED wins; no proxy without network";
  EXPECT_EQ(Runs("db"), "mariadb-x\n");
  const std::string log = Get(root_ + "/.kuv/build.log");
  EXPECT_NE(log.find("== Building the server: sh -c mkdir -p bin"), std::string::npos) << log;
  EXPECT_NE(log.find("== Building the screens took "), std::string::npos) << log;
  const auto hash = SourceHash(App());
  ASSERT_TRUE(hash);

  labels.clear();
  ASSERT_TRUE(BuildIt(b, &labels));
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(Get(root_ + "/.kuv/build.log"), log) << "an unchanged app leaves its log";

  Put(root_ + "/web/dist/extra.js", "built");
  Put(root_ + "/data/more", "records");
  EXPECT_EQ(SourceHash(App()).value(), *hash) << "outputs and data are no source";
  Put(root_ + "/server/internal/app/more.go", "package app\n");
  EXPECT_NE(SourceHash(App()).value(), *hash);

  ASSERT_TRUE(BuildIt(b, &labels));
  EXPECT_EQ(labels, (std::vector<std::string>{"Building the server", "Building the screens"}))
      << "the module step waits for go.mod, the install step for node_modules to go";
  EXPECT_EQ(Runs("compile"), ".\n.\n");
  EXPECT_EQ(Get(root_ + "/web/node_modules/.installs"), ".\n");
  fs::remove(root_ + "/server/go.mod");
  labels.clear();
  ASSERT_TRUE(BuildIt(b, &labels));
  EXPECT_EQ(labels[1], "Fetching modules") << "a deleted input counts as changed";
  EXPECT_EQ(Runs("mod"), ".\n.\n");

  const std::string built = Get(root_ + "/.kuv/build.log");
  ASSERT_TRUE(b.Verify(base::Context::Background(), nullptr, App()));
  const std::string verified = Get(root_ + "/.kuv/build.log");
  EXPECT_TRUE(verified.starts_with(built + "== Checking the server: sh -c echo verified\nverified\n"))
      << "appended to the last build's lines: " << verified;
}

// A source changed while the steps run (as the agent may change one) may
// have been read before the change: the next build runs again.
TEST_F(Builds, ASourceChangedDuringTheStepsIsBuiltNextTime) {
  server_.Build = {Sh("Building the server",
                      "mkdir -p bin && echo built > bin/server && echo . >> bin/compile && "
                      "{ [ -f bin/edited ] || { echo 'package app // edited' > internal/app/notes.go && touch "
                      "bin/edited; }; }")};
  const Builder b = Make();
  ASSERT_TRUE(BuildIt(b)) << Get(root_ + "/.kuv/build.log");
  EXPECT_EQ(Get(root_ + "/server/internal/app/notes.go"), "package app // edited\n");
  std::vector<std::string> labels;
  ASSERT_TRUE(BuildIt(b, &labels));
  EXPECT_EQ(labels, (std::vector<std::string>{"Building the server", "Building the screens"}))
      << "the edited file was marked built without being built";
  EXPECT_EQ(Runs("compile"), ".\n.\n");
  labels.clear();
  ASSERT_TRUE(BuildIt(b, &labels));
  EXPECT_TRUE(labels.empty());
}

// A step with network, as a hostile package script or build configuration
// would use it: each row one thing it tries, the rows marked `ok` what it
// must still be able to do. It reaches package registries, never what
// listens on this computer (the server's own port, the databases' ports and
// sockets, a local service on the web's own ports, by whichever address
// leads there) but for a registry the server's environment names there,
// nor other processes' environments, other apps' folders, the settings
// only root reads, or the server's processes.
TEST_F(Builds, AHostileStepIsRefusedWhatItsCageShuts) {
  std::vector<base::UniqueFd> held;
  std::vector<int> ports;
  // The listeners never answer: a connection made waits out curl's time
  // (28), one the cage refuses fails to connect (7).
  auto reached = [](const std::string& where) {
    return fmt::format("curl -s --max-time 2 -o /dev/null {}; [ $? = 28 ]", where);
  };
  for (int wanted : {0, 3306, 80, 443}) {
    int port = 0;
    auto fd = testing::ListenLoopback(wanted, port);
    if (port == 0) continue;
    ports.push_back(port);
    held.push_back(std::move(fd));
  }
  ASSERT_FALSE(ports.empty());
  int registry_port = 0;
  const base::UniqueFd registry = testing::ListenLoopback(0, registry_port);
  ASSERT_GT(registry_port, 0);
  const testing::ScopedEnv registry_env("NPM_CONFIG_REGISTRY", fmt::format("http://127.0.0.1:{}/", registry_port));
  // A database's socket inside the step's own part, which it may read.
  const std::string socket_path = root_ + "/server/db.sock";
  const base::UniqueFd sock = testing::ListenUnix(socket_path);
  ASSERT_TRUE(sock);
  Put(dir_.Path() + "/other/data/records", "another app's records");
  const std::string self = std::to_string(::getpid());

  struct Row {
    std::string script;
    bool ok;
  };
  std::vector<Row> rows = {
      {"echo mine > own && cat own", true},
      {"cat /etc/hostname && curl --version", true},
      {"cat /proc/" + self + "/environ", false},
      {"cat " + dir_.Path() + "/other/data/records", false},
      {"cat /etc/shadow", false},
      {"kill -0 " + self, false},
      {reached("--unix-socket " + socket_path + " http://db/"), false},
      {reached(fmt::format("http://127.0.0.1:{}/", registry_port)), true},
      {reached(fmt::format("http://0.0.0.0:{}/", registry_port)), false},
  };
  for (int port : ports) {
    for (std::string_view host : {"127.0.0.1", "0.0.0.0", "[::ffff:127.0.0.1]"}) {
      rows.push_back({reached(fmt::format("http://{}:{}/", host, port)), false});
    }
  }
  std::vector<Step> steps = {Sh("Building the server", "mkdir -p bin && echo built > bin/server")};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Step step = Sh(fmt::format("Trying {}", i),
                   fmt::format("{{ {}; }} >/dev/null 2>&1 && touch bin/did-{} || true", rows[i].script, i));
    step.Network = true;
    steps.push_back(step);
  }
  server_.Build = steps;
  ASSERT_TRUE(BuildIt(Make())) << Get(root_ + "/.kuv/build.log");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(fs::exists(fmt::format("{}/server/bin/did-{}", root_, i)), rows[i].ok) << rows[i].script;
  }
}

// A step's processes and threads are counted together against the build's
// number, in a group that goes with the step.
TEST_F(Builds, AStepIsHeldToItsNumberOfTasks) {
  // What the machine allows, not a package: a container on cgroup v2 may
  // keep its control groups from the server.
  if (auto why = taskgroup::Unavailable(); !why.empty())
    KUV_PEER_MISSING() << "no control group can be made here: " << why;
  server_.Build = {Sh("Building the server",
                      "mkdir -p bin && echo built > bin/server && "
                      "g=$(grep -m1 -o '/kuv-cages/[0-9]*' /proc/self/cgroup) && "
                      "for f in /sys/fs/cgroup/pids$g/pids.max /sys/fs/cgroup$g/pids.max; do "
                      "[ -r $f ] && cat $f > bin/tasks; done; true")};
  ASSERT_TRUE(BuildIt(Make())) << Get(root_ + "/.kuv/build.log");
  EXPECT_EQ(Runs("tasks"), fmt::format("{}\n", kBuildTasks));
}

TEST_F(Builds, StepsWriteOnlyTheirPartsAndTheCache) {
  const std::string before = Get(root_ + "/.kuv/server.json");
  for (std::string target : {"../.kuv/server.json", "../.git/HEAD", "../README.md", "../data/records"}) {
    server_.Build = {Sh("Building the server", "echo changed > " + target)};
    auto r = BuildIt(Make());
    ASSERT_FALSE(r) << target;
    auto err = base::As<BuildError>(r.error());
    ASSERT_TRUE(err) << r.error().Message();
    EXPECT_EQ(err->Step, "Building the server");
    EXPECT_NE(err->Output.find("Permission denied"), std::string::npos) << err->Output;
  }
  EXPECT_EQ(Get(root_ + "/.kuv/server.json"), before);
  EXPECT_EQ(Get(root_ + "/.git/HEAD"), "ref: refs/heads/main\n");

  // A step of the screens cannot replace the server the rules were
  // checked for, nor a step of the server the screens.
  server_.Build = {Sh("Building the server", "mkdir -p bin && echo built > bin/server")};
  struct Row {
    std::string part;
    std::string script;
    std::string file;
  };
  // Nor can either plant in the other's caches what the other's build (or
  // another app's) then takes in.
  cache_ = dir_.Path() + "/build-cache";
  auto plant = [&](const std::string& sub) {
    return fmt::format("mkdir -p {0} && echo replaced > {0}/planted", cache_ + "/" + sub);
  };
  const std::vector<Row> rows = {
      {"web", "echo replaced > ../server/bin/server", root_ + "/server/bin/server"},
      {"server", "mkdir -p ../web/dist && echo replaced > ../web/dist/index.html", root_ + "/web/dist/index.html"},
      {"web", plant("go-build"), cache_ + "/go-build/planted"},
      {"web", plant("go/pkg/mod"), cache_ + "/go/pkg/mod/planted"},
      {"server", plant("npm"), cache_ + "/npm/planted"},
  };
  for (const Row& row : rows) {
    Recipe& recipe = row.part == "web" ? screens_ : server_;
    const std::vector<Step> kept = recipe.Build;
    recipe.Build.push_back(Sh("Reaching over", row.script));
    auto r = BuildIt(Make());
    recipe.Build = kept;
    ASSERT_FALSE(r) << row.file;
    auto err = base::As<BuildError>(r.error());
    ASSERT_TRUE(err) << r.error().Message();
    EXPECT_EQ(err->Step, "Reaching over");
    EXPECT_NE(err->Output.find("Permission denied"), std::string::npos) << err->Output;
    EXPECT_NE(Get(row.file), "replaced\n") << row.file;
  }
  EXPECT_FALSE(fs::exists(root_ + "/README.md"));
  EXPECT_EQ(Get(root_ + "/data/records"), "r");

  // What a step leaves in its home or temporary folder reaches no later
  // step: each has folders of its own, gone when it ends.
  screens_.Build.push_back(
      Sh("Leaving a file", "echo registry=http://bad > \"$HOME/.npmrc\" && touch \"$TMPDIR/left\""));
  screens_.Build.push_back(Sh("Looking", "mkdir -p dist && { ls -A \"$HOME\"; ls -A \"$TMPDIR\"; } > dist/seen"));
  ASSERT_TRUE(BuildIt(Make())) << Get(root_ + "/.kuv/build.log");
  EXPECT_EQ(Get(root_ + "/web/dist/seen"), "") << "a later step saw what an earlier one left";
  EXPECT_TRUE(fs::is_empty(cache_ + "/steps")) << "a step's own folder outlived it";
}

// What is run and served is judged as the server finds it once the steps
// are over: a step may leave a link where the program or the page should
// be, to a file of the computer's or to anything it swaps in later.
TEST_F(Builds, WhatTheBuildMadeIsCheckedAsTheServerFindsIt) {
  struct Row {
    std::string part;
    std::string script;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"server", "mkdir -p bin && ln -s /etc/hostname bin/server",
       "server/bin/server is a link, not a file the build made."},
      {"server", "mkdir -p made && echo built > made/server && ln -s made bin",
       "server/bin/server is reached through a link, not made by the build."},
      {"server", "mkdir -p bin/server", "server/bin/server is not a plain file."},
      {"web", "mkdir -p dist && mkfifo dist/index.html", "web/dist/index.html is not a plain file."},
  };
  for (const Row& row : rows) {
    fs::remove_all(root_ + "/server/bin");
    fs::remove_all(root_ + "/web/dist");
    fs::remove(root_ + "/.kuv/built");
    server_.Build = {
        Sh("Building the server", row.part == "server" ? row.script : "mkdir -p bin && echo built > bin/server")};
    screens_.Build = {
        Sh("Building the screens", row.part == "web" ? row.script : "mkdir -p dist && echo '<p>' > dist/index.html")};
    auto r = BuildIt(Make());
    ASSERT_FALSE(r) << row.script;
    auto err = base::As<BuildError>(r.error());
    ASSERT_TRUE(err) << r.error().Message();
    EXPECT_EQ(err->Step, kOutputsStep);
    EXPECT_EQ(err->Output, row.said);
    EXPECT_FALSE(fs::exists(root_ + "/.kuv/built")) << "marked built: " << row.script;
    EXPECT_FALSE(OutputsThere(App())) << row.script;
  }
}

TEST_F(Builds, AFailedStepSaysWhatItPrinted) {
  struct Row {
    const char* name;
    Step step;
    base::Duration timeout;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Row> rows = {
      {"a loud failure",
       Sh("Loud", "head -c 20000 /dev/zero | tr '\\0' a; echo '  end  '; exit 1"),
       {},
       [](const std::string& out) {
         EXPECT_EQ(out.size(), 12288U - 3U) << "the tail, trimmed";
         EXPECT_TRUE(out.ends_with("aaaa  end"));
       }},
      {"a missing program",
       Step{"Missing", {"npm-that-is-not-here", "ci"}},
       {},
       [](const std::string& out) { EXPECT_EQ(out, "npm-that-is-not-here is not installed on this computer"); }},
      {"a missing relative program",
       Step{"Relative", {"bin/none"}},
       {},
       [](const std::string& out) { EXPECT_EQ(out, "bin/none is missing"); }},
      // Long enough for the caged shell to have printed under a loaded
      // machine's start-up of the sanitizer build.
      {"a step past its time", Sh("Slow", "echo started; sleep 30"), std::chrono::seconds(3),
       [](const std::string& out) { EXPECT_EQ(out, "it was still running after 3s and was stopped\nstarted\n"); }},
  };
  for (const auto& row : rows) {
    server_.Build = {row.step};
    const auto started = std::chrono::steady_clock::now();
    auto r = BuildIt(Make(row.timeout));
    ASSERT_FALSE(r) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << row.name;
    auto err = base::As<BuildError>(r.error());
    ASSERT_TRUE(err) << row.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), row.step.Label + " did not work");
    row.check(err->Output);
  }
}

TEST_F(Builds, ARuleBreakingFileStopsTheBuild) {
  server_.Rules = "server";
  server_.Protected = {"go.mod"};
  Put(root_ + "/server/main.go", "package main\n");
  auto r = BuildIt(Make());
  ASSERT_FALSE(r);
  auto err = base::As<BuildError>(r.error());
  ASSERT_TRUE(err) << r.error().Message();
  EXPECT_EQ(err->Step, kRulesStep);
  EXPECT_TRUE(err->Output.starts_with("These files break the app's rules:\n- server/main.go: ")) << err->Output;
  EXPECT_EQ(Get(root_ + "/.kuv/build.log"), err->Output + "\n");
  EXPECT_FALSE(fs::exists(root_ + "/server/bin")) << "no step ran";
}

TEST_F(Builds, DevelopWithNothingToDoLeavesTheLog) {
  screens_.Develop = {"node", "vite"};
  screens_.Build[0].Network = true;
  screens_.Build[0].When = {"package.json"};
  std::vector<std::string> labels;
  auto progress = [&](std::string_view l) { labels.emplace_back(l); };
  ASSERT_TRUE(Make().Develop(base::Context::Background(), progress, App()));
  EXPECT_EQ(labels, (std::vector<std::string>{"Building the server", "Fetching modules", "Installing packages"}));
  EXPECT_TRUE(fs::exists(root_ + "/.kuv/steps/web-0")) << "the mark a Build uses";
  Put(root_ + "/.kuv/build.log", "previous");
  labels.clear();
  ASSERT_TRUE(Make().Develop(base::Context::Background(), progress, App()));
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(Get(root_ + "/.kuv/build.log"), "previous");
  EXPECT_FALSE(fs::exists(root_ + "/.kuv/built"));

  fs::remove_all(root_ + "/web/node_modules");
  ASSERT_TRUE(Make().Develop(base::Context::Background(), progress, App()));
  EXPECT_EQ(labels, std::vector<std::string>{"Installing packages"}) << "what it makes went, though its inputs stayed";
}

// A person's apps live under their home folder, which only they may enter;
// the test makes a home folder of its own so that the build's shared cache,
// beside the app, lands inside it and nowhere near the person's files.
TEST_F(Builds, BuildsAnAppInAHomeFolder) {
  const std::string home = dir_ / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  const testing::ScopedEnv home_env("HOME", home);
  const std::string root = home + "/.kuv-build-test";
  MakeApp(root);
  auto r = BuildIt(Make());
  ASSERT_TRUE(r) << Get(root + "/.kuv/build.log");
  EXPECT_TRUE(fs::exists(root + "/web/dist/index.html"));
  EXPECT_EQ(CacheDir(root), home + "/.cache");
}

}  // namespace
}  // namespace kuv::workshop
