#include "shared/shell/limits.h"

#include <sys/resource.h>

#include <initializer_list>
#include <utility>

namespace kuv::desktop {

void LimitSkillScript() noexcept {
  constexpr rlim_t kAddressSpace = 2147483648ULL;
  constexpr rlim_t kProcessorSeconds = 600;
  constexpr rlim_t kFileSize = 536870912ULL;
  for (auto [resource, value] : {std::pair{RLIMIT_AS, kAddressSpace}, std::pair{RLIMIT_CPU, kProcessorSeconds},
                                 std::pair{RLIMIT_FSIZE, kFileSize}}) {
    rlimit limit{.rlim_cur = value, .rlim_max = value};
    ::setrlimit(resource, &limit);
  }
}

}  // namespace kuv::desktop
