/*
 * Makes archives for the reader's tests, ordinary ones and ones with a false declared size. Zip
 * goes through libzip and gives well-formed archives, with symbolic links if asked. Bomb writes
 * the headers by hand, since its declared size is free to differ from the real one, and Declare
 * overwrites that size in a finished archive. Failures that Zip and Bomb check for are thrown as
 * std::runtime_error.
 */
#include "ziparchive/zipwriter.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace kuv::ziparchive::testkit {

namespace {

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string Zip(const std::vector<File>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (za == nullptr) throw std::runtime_error("zip open");
  // zip_close drops the archive's hold on `out`; this extra one keeps the written bytes readable
  // until zip_source_free below.
  zip_source_keep(out);
  for (const File& f : files) {
    // The content is borrowed, not copied, and is read only when zip_close writes the archive, so
    // `files` must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, f.Content.data(), f.Content.size(), 0);
    const zip_int64_t i = zip_file_add(za, f.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (f.Symlink) {
      // The UNIX mode goes in the upper 16 bits, where Classify looks for the link type.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// One entry holding `head` and then `size` spaces, with `declared` as its size in both headers.
// Spaces pack so tightly that megabytes become a few kilobytes.
std::string Bomb(const std::string& name, const std::string& head, uint64_t size, uint64_t declared) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string compressed;
  std::string chunk(1 << 20, ' ');
  std::string out(1 << 16, '\0');
  uLong crc = crc32(0, nullptr, 0);
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
    // A full output buffer means that deflate may hold more, so it is called again until it leaves
    // room; only then has it used all of `in`.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      compressed.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, chunk.size());
    left -= n;
    // The last chunk carries Z_FINISH: 8 MiB is eight chunks of 1 MiB, and the eighth ends the
    // stream.
    feed(n == chunk.size() ? chunk : chunk.substr(0, n), left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  // With no spaces the loop does not run, so an empty feed has to end the stream.
  if (size == 0) feed("", Z_FINISH);
  deflateEnd(&z);

  const auto declared32 = static_cast<uint32_t>(std::min<uint64_t>(declared, 0xFFFFFFFFu));
  std::string zip;
  Put32(zip, 0x04034b50);
  Put16(zip, 20);
  Put16(zip, 0);
  Put16(zip, 8);
  Put16(zip, 0);
  Put16(zip, 0);
  // The CRC and the compressed length are the true ones; the declared size alone can be false.
  Put32(zip, static_cast<uint32_t>(crc));
  Put32(zip, static_cast<uint32_t>(compressed.size()));
  Put32(zip, declared32);
  Put16(zip, static_cast<uint16_t>(name.size()));
  Put16(zip, 0);
  zip += name;
  zip += compressed;
  const auto central = static_cast<uint32_t>(zip.size());
  Put32(zip, 0x02014b50);
  Put16(zip, 20);
  Put16(zip, 20);
  Put16(zip, 0);
  Put16(zip, 8);
  Put16(zip, 0);
  Put16(zip, 0);
  Put32(zip, static_cast<uint32_t>(crc));
  Put32(zip, static_cast<uint32_t>(compressed.size()));
  Put32(zip, declared32);
  Put16(zip, static_cast<uint16_t>(name.size()));
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 0);
  Put32(zip, 0);
  // The entry's local header offset is 0, as it starts the archive.
  Put32(zip, 0);
  zip += name;
  const auto central_size = static_cast<uint32_t>(zip.size() - central);
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 1);
  Put16(zip, 1);
  Put32(zip, central_size);
  Put32(zip, central);
  Put16(zip, 0);
  return zip;
}

std::string Declare(std::string zip, uint32_t declared) {
  // Adding 30 to i, not subtracting it from the size, avoids unsigned wrap-around on a short
  // string. It also keeps both writes in range, the further one ending at i + 27.
  for (size_t i = 0; i + 30 <= zip.size(); ++i) {
    // The uncompressed size lies 22 bytes into a local header and 24 into a central record; both
    // are changed so that the two agree.
    if (std::memcmp(zip.data() + i, "PK\x03\x04", 4) == 0) Set32(zip, i + 22, declared);
    if (std::memcmp(zip.data() + i, "PK\x01\x02", 4) == 0) Set32(zip, i + 24, declared);
  }
  return zip;
}

}  // namespace kuv::ziparchive::testkit
