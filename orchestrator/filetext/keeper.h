// The text gathered for one call of Text, and the pieces the readers share
// (package-private).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::filetext {

inline constexpr size_t kCeiling = 52428800;  // 50 MiB of UTF-8 text

// The signal that the ceiling is passed; it never leaves Text.
extern const base::Error ErrFull;

class Keeper {
 public:
  // Appends the text whole; ErrFull once the buffer holds more than the
  // ceiling (and for every write after that).
  base::Result<void> Write(std::string_view text);
  bool Full() const { return full_; }
  // The kept text: trimmed, or cut near the ceiling with the note.
  std::string Kept() const;

 private:
  std::string b_;
  bool full_ = false;
};

base::Error Refuse(std::string reason);

// A single-byte code page: the character of each byte from 0x80 on.
struct CodePage {
  char32_t High[128];
};
const CodePage* CodePageOf(int number);  // nullptr when not one of the table

base::Result<void> ReadRTF(std::string_view bytes, Keeper& keeper);
base::Result<void> ReadWord(std::string_view bytes, Keeper& keeper);
base::Result<void> ReadPowerPoint(std::string_view bytes, Keeper& keeper);
base::Result<void> ReadExcel(std::string_view bytes, Keeper& keeper);

}  // namespace kuv::filetext
