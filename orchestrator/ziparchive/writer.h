// Writes a ZIP archive in memory: entries in the order they are added, each
// stored or compressed with raw Deflate, with its CRC-32, no modification
// time (zero DOS time and date), no comment and no directory entries, so the
// same entries always make the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::ziparchive {

class Writer {
 public:
  // Adds one entry named `name` ("/" between folders) holding `bytes`,
  // compressed with Deflate when `compress`, else stored as it is. Fails,
  // adding nothing, when the name is empty or too long for a ZIP header, or
  // when the entry or the archive would outgrow what a ZIP archive without
  // its 64-bit extension can hold.
  base::Result<void> Add(std::string_view name, std::string_view bytes, bool compress);

  // The archive: the entries, their central directory and its end record.
  // Fails when there are more entries than that directory can count.
  base::Result<std::string> Finish() const;

 private:
  std::string data_;     // local headers and contents
  std::string central_;  // central directory records
  uint64_t count_ = 0;
};

}  // namespace kuv::ziparchive
