// Pictures for tests of icons: a PNG of any size, made by libpng.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kuv::workshop::testing {

// A PNG of the given size in one of libpng's formats, every pixel telling
// its place.
inline std::string Png(unsigned w, unsigned h, png_uint_32 format = PNG_FORMAT_RGBA) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<png_byte>(i * 7 + i / 1024);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

}  // namespace kuv::workshop::testing
