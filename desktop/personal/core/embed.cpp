// Build-time tool: compresses a file with Brotli and writes a C++ source
// that holds the bytes.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kuv_embed INPUT OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An input that could not be opened has its fail bit set but not its end-of-file bit, and ends
  // here with 1.
  if (!in.good() && !in.eof()) return 1;
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  // Goes in as the room in `out` and comes back as the compressed length, so only the first `size`
  // bytes are written below.
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size, out.data())) {
    return 1;
  }
  std::ofstream cpp(argv[2]);
  cpp << "#include \"personal/core/assets.h\"\n\nnamespace kuv::personal {\n\nnamespace {\n"
      << "const uint8_t kStartPage[] = {";
  // Without the cast to int the stream would write each byte as a character instead of a number.
  for (size_t i = 0; i < size; ++i) cpp << (i % 16 == 0 ? "\n  " : " ") << static_cast<int>(out[i]) << ",";
  cpp << "\n};\n}  // namespace\n\nstd::span<const uint8_t> StartPageBrotli() { return kStartPage; }\n\n"
      << "}  // namespace kuv::personal\n";
  return cpp.good() ? 0 : 1;
}
