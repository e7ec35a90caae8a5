// The embedded assets, generated at build time from the front-end folder.
#pragma once

#include <cstdint>
#include <span>

namespace kuv::personal {

// "/index.html", Brotli-compressed.
std::span<const uint8_t> StartPageBrotli();

}  // namespace kuv::personal
