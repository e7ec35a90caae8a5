/*
 * Builds a ZIP archive in two growing strings: one with the local headers and contents, one with
 * the matching central directory records. Add makes its checks and compresses before it touches
 * either string, then appends to both, so a refused entry leaves the archive as it was. Finish
 * joins the two and closes them with the end record, whose offset and size fields come straight
 * from the lengths of the strings. Sizes are held below the 32-bit limit throughout, because the
 * records written here have no 64-bit fields.
 */
#include "ziparchive/writer.h"

#include <zlib.h>

#include <algorithm>

namespace kuv::ziparchive {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersion20 = 20;     // 2.0: Deflate, folders
constexpr uint16_t kFlagUTF8 = 0x0800;  // the name is UTF-8
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint64_t kMax32 = 0xFFFFFFFF;  // the 64-bit extension begins at this value
constexpr uint64_t kMaxEntries = 0xFFFF;
constexpr size_t kMaxName = 0xFFFF;
constexpr size_t kWriterPiece = size_t{1} << 20;

// ZIP numbers are little-endian: 0x0800 is written as 00 08, whatever the byte order of the
// computer.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Runs over the uncompressed bytes, since that is what ZIP's CRC-32 covers for stored and
// compressed entries alike. Empty input skips the loop and gives 0.
uint32_t Crc(std::string_view bytes) {
  uLong crc = crc32(0, nullptr, 0);
  for (size_t at = 0; at < bytes.size(); at += kWriterPiece) {
    const size_t n = std::min(kWriterPiece, bytes.size() - at);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

// Raw Deflate (no zlib header or trailer), as ZIP holds it.
base::Result<std::string> Deflate(std::string_view bytes) {
  z_stream z{};
  // Negative window bits are how zlib is asked for raw Deflate; a positive value would wrap the
  // data in a header and trailer that a ZIP reader does not expect.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("zip: cannot start compressing");
  }
  std::string out;
  std::string buffer(kWriterPiece, '\0');
  size_t at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && at < bytes.size()) {
      const size_t n = std::min(kWriterPiece, bytes.size() - at);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
      z.avail_in = static_cast<uInt>(n);
      at += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    // The refill above has already moved `at`, so the last piece goes in with Z_FINISH, and empty
    // input finishes on the first call. From then on `at` stays put and Z_FINISH is repeated until
    // Z_STREAM_END, as zlib requires.
    rc = deflate(&z, at == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress; the stream is still usable and
    // the loop goes on.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      return base::Fail("zip: compressing failed");
    }
    out.append(buffer.data(), buffer.size() - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

bool Ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

base::Result<void> Writer::Add(std::string_view name, std::string_view bytes, bool compress) {
  if (name.empty()) return base::Fail("zip: an entry needs a name");
  if (name.size() > kMaxName) return base::Fail("zip: the entry's name is too long");
  if (bytes.size() >= kMax32) return base::Fail("zip: the entry is too large");
  std::string packed;
  if (compress) {
    auto deflated = Deflate(bytes);
    if (!deflated) return base::Fail(deflated.error());
    packed = std::move(*deflated);
    if (packed.size() >= kMax32) return base::Fail("zip: the entry is too large");
  }
  const std::string_view content = compress ? std::string_view(packed) : bytes;
  // Taken before the header is appended: this is where the entry starts, and the central record
  // must point there.
  const uint64_t offset = data_.size();
  // 30 is the fixed part of a local header: the 4-byte signature and the 26 bytes that `common`
  // writes.
  if (offset >= kMax32 || offset + 30 + name.size() + content.size() >= kMax32) {
    return base::Fail("zip: the archive is too large");
  }

  const uint16_t flags = Ascii(name) ? 0 : kFlagUTF8;
  const uint16_t method = compress ? kMethodDeflate : kMethodStore;
  const uint32_t crc = Crc(bytes);
  const auto compressed = static_cast<uint32_t>(content.size());
  const auto size = static_cast<uint32_t>(bytes.size());
  const auto name_length = static_cast<uint16_t>(name.size());

  // What the local header and the central record both say, from the
  // version needed to extract to the extra field's length.
  auto common = [&](std::string& out) {
    Put16(out, kVersion20);
    Put16(out, flags);
    Put16(out, method);
    Put16(out, 0);  // time
    Put16(out, 0);  // date
    Put32(out, crc);
    Put32(out, compressed);
    Put32(out, size);
    Put16(out, name_length);
    Put16(out, 0);  // extra field
  };
  Put32(data_, kLocalSignature);
  common(data_);
  data_ += name;
  data_ += content;

  Put32(central_, kCentralSignature);
  Put16(central_, kVersion20);  // made by: MS-DOS, 2.0
  common(central_);
  Put16(central_, 0);  // comment
  Put16(central_, 0);  // disk
  Put16(central_, 0);  // internal attributes
  Put32(central_, 0);  // external attributes: a plain file
  Put32(central_, static_cast<uint32_t>(offset));
  central_ += name;
  ++count_;
  return {};
}

base::Result<std::string> Writer::Finish() const {
  if (count_ > kMaxEntries) return base::Fail("zip: too many entries");
  // Add limits only data_, so the directory's own growth is caught here, before the casts to 32
  // bits below.
  if (data_.size() + central_.size() >= kMax32) return base::Fail("zip: the archive is too large");
  std::string out;
  // 22 is the length of the end record without a comment.
  out.reserve(data_.size() + central_.size() + 22);
  out += data_;
  out += central_;
  const auto count = static_cast<uint16_t>(count_);
  Put32(out, kEndSignature);
  Put16(out, 0);  // this disk
  Put16(out, 0);  // disk of the directory
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(central_.size()));
  // The directory starts right after data_, so data_'s length is its offset. Nothing here changes
  // the Writer, so more entries can be added and Finish called again.
  Put32(out, static_cast<uint32_t>(data_.size()));
  Put16(out, 0);  // comment
  return out;
}

}  // namespace kuv::ziparchive
