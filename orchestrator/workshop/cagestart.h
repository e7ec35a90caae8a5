// For test programs whose code starts app processes: the runners start
// every build step and app process through the program they run in, as
// "PROGRAM --kuv-cage SPEC -- ...". Including this header makes the test
// program enter the cage the way the server does, before any test runs.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "workshop/cage.h"

namespace kuv::workshop::testing {

inline const bool kCageStarted = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  if (IsCageStart(argc, argv.data())) std::exit(RunCaged(argc, argv.data()));
  return false;
}();

}  // namespace kuv::workshop::testing
