// Which version of an app is published: the one fact about its build
// folders that the app's owner is shown, apart from the folders themselves.
#pragma once

#include <cstdint>

namespace kuv::apprunner {

struct Published {
  int64_t Version = 0;  // 0 for a build published before versions were counted
};

}  // namespace kuv::apprunner
