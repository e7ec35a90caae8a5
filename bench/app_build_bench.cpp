// A second Build of an unchanged app beside the floor it cannot go under:
// hashing that app's sources alone, measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure.h"
#include "workshop/build.h"

namespace {

using kuv::bench::MedianMs;

namespace fs = std::filesystem;
using kuv::workshop::Builder;
using kuv::workshop::Recipe;
using kuv::workshop::Target;
using Clock = std::chrono::steady_clock;

void Put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An app of some size: Go files, screens sources, and the outputs a build
// leaves (packages and built screens), which the hash passes over.
void MakeApp(const fs::path& root) {
  const std::string body(4096, 'x');
  for (int i = 0; i < 400; ++i) Put(root / fmt::format("server/internal/app/kind{}.go", i), body);
  for (int i = 0; i < 400; ++i) Put(root / fmt::format("web/src/screens/Screen{}.tsx", i), body);
  for (int i = 0; i < 4000; ++i) Put(root / fmt::format("web/node_modules/pkg{}/index.js", i), body);
  Put(root / "web/dist/index.html", "<p>");
  Put(root / "server/bin/server", "built");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kuv-build-bench-{}", ::getpid());
  const fs::path root = dir / "app";
  MakeApp(root);
  Recipe server;
  server.Start = {"bin/server"};
  server.Outputs = {"bin"};
  Recipe screens;
  screens.Outputs = {"dist", "node_modules"};
  const Target target{root.string(), &server, &screens, "sqlite", ""};
  const Builder builder(kuv::workshop::Toolchain::From({"/usr/bin", "/bin"}), {}, "");
  const auto ctx = kuv::base::Context::Background();
  if (auto first = builder.Build(ctx, nullptr, target); !first) {
    std::fprintf(stderr, "bench: first build: %s\n", first.error().Message().c_str());
    return 1;
  }
  bool ok = true;
  const double build = MedianMs(
      [&] {
        if (!builder.Build(ctx, nullptr, target)) ok = false;
      },
      21);
  const double hash = MedianMs(
      [&] {
        if (!kuv::workshop::SourceHash(target)) ok = false;
      },
      21);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "bench: a build or a hash failed\n");
    return 1;
  }
  std::printf("second Build of an unchanged app: %.2f ms; its source hash alone: %.2f ms; ratio %.2f (at most 1.5)\n",
              build, hash, build / hash);
  return 0;
}
