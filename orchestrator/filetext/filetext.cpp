/*
 * Turns a file's bytes into text by its extension. Plain formats are decoded here, while documents
 * go to their own readers; both write into a Keeper, which stops taking text past a ceiling. Text
 * then treats a full keeper as success and returns what was kept with a closing note, while other
 * errors go to the caller. FirstPart later cuts a long text down for a first reading.
 */
#include "filetext/filetext.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "filetext/keeper.h"

namespace kuv::filetext {

const base::Error ErrFull = base::Error::Sentinel("the text is past its ceiling");

namespace {

constexpr size_t kKeepFrom = 41943040;  // a cut looks for a line feed after 40 MiB
constexpr size_t kWhole = 100000;       // characters a first reading takes whole
constexpr size_t kCutFrom = 80000;      // where a first reading looks for a line end

char32_t Unit(std::string_view b, size_t i, bool little) {
  const auto lo = static_cast<unsigned char>(b[little ? i : i + 1]);
  const auto hi = static_cast<unsigned char>(b[little ? i + 1 : i]);
  return static_cast<char32_t>(hi << 8 | lo);
}

// Joins surrogate pairs and turns a lone surrogate into U+FFFD; an odd last byte is ignored. D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
std::string UTF16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  const size_t end = b.size() - b.size() % 2;
  for (size_t i = 0; i < end; i += 2) {
    char32_t u = Unit(b, i, little);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < end) {
      const char32_t low = Unit(b, i + 2, little);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    base::AppendRune(out, u);
  }
  return out;
}

base::Result<std::string> Plain(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) {
    b.remove_prefix(3);
  } else if (b.starts_with("\xFF\xFE")) {
    return UTF16(b.substr(2), true);
  } else if (b.starts_with("\xFE\xFF")) {
    return UTF16(b.substr(2), false);
  }
  // Tested before the fallback below, which would accept binary data as text. UTF-16 has returned
  // by now, since zero bytes are normal there.
  if (b.find('\0') != std::string_view::npos) return base::Fail(Refuse("it does not hold text"));
  if (base::ValidUTF8(b)) return std::string(b);
  // Windows-1252 gives every byte a character, so this decoding never fails.
  const CodePage* cp = CodePageOf(1252);
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  for (char c : b) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      base::AppendRune(out, cp->High[u - 0x80]);
    }
  }
  return out;
}

}  // namespace

base::Error Refuse(std::string reason) {
  // Copied first, because reason is moved into the payload in the next statement.
  std::string text = reason;
  return base::Error::WithPayload(std::move(text), Unreadable{std::move(reason)});
}

std::optional<Unreadable> UnreadableOf(const base::Error& err) { return base::As<Unreadable>(err); }

// The text that crosses the ceiling is still appended, so Kept has bytes past the cut to look at.
// Every later write fails at once, which lets a reader stop early.
base::Result<void> Keeper::Write(std::string_view text) {
  if (full_) return base::Fail(ErrFull);
  b_.append(text);
  if (b_.size() > kCeiling) {
    full_ = true;
    return base::Fail(ErrFull);
  }
  return {};
}

std::string Keeper::Kept() const {
  if (!full_) return std::string(base::TrimSpace(b_));
  // A full buffer holds more than kCeiling bytes, so b_[cut] exists. Stepping back over UTF-8
  // continuation bytes keeps the cut from splitting a character.
  size_t cut = kCeiling;
  while (cut > 0 && (static_cast<unsigned char>(b_[cut]) & 0xC0) == 0x80) --cut;
  const size_t lf = std::string_view(b_).substr(0, cut).rfind('\n');
  // A line feed before 40 MiB is ignored, since cutting there would lose too much text.
  if (lf != std::string_view::npos && lf >= kKeepFrom) cut = lf + 1;
  std::string out(base::TrimSpace(std::string_view(b_).substr(0, cut)));
  out +=
      "\n\n[The file goes on past this point, but at most 50 MB of one file's text is kept, so the rest cannot be "
      "read.]";
  return out;
}

base::Result<std::string> Text(std::string_view extension, std::string_view bytes) {
  Keeper keeper;
  base::Result<void> read;
  if (extension == "md" || extension == "txt" || extension == "xml" || extension == "csv" || extension == "json") {
    auto text = Plain(bytes);
    if (!text) return base::Fail(text.error());
    read = keeper.Write(*text);
  } else if (extension == "rtf") {
    read = ReadRTF(bytes, keeper);
  } else if (extension == "docx") {
    read = ReadWord(bytes, keeper);
  } else if (extension == "pptx") {
    read = ReadPowerPoint(bytes, keeper);
  } else if (extension == "xlsx") {
    read = ReadExcel(bytes, keeper);
  } else {
    return base::Fail(fmt::format("KUV does not read a {} file itself", extension));
  }
  // ErrFull only means that the text was cut, so what was kept is still returned.
  if (!read && !base::Is(read.error(), ErrFull)) return base::Fail(read.error());
  std::string text = keeper.Kept();
  if (text.empty()) return base::Fail(Refuse("there is no text in it"));
  return text;
}

std::pair<std::string, bool> FirstPart(std::string_view text) {
  size_t chars = 0;
  size_t a = 0;
  size_t p = text.size();
  for (size_t i = 0; i < text.size();) {
    // Characters are counted, but a and p are byte offsets, as the cuts below need.
    if (chars == kCutFrom) a = i;
    if (chars == kWhole) {
      p = i;
      break;
    }
    char32_t r;
    const size_t n = base::DecodeRune(text, i, r);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  // A text of exactly 100,000 characters ends the loop before the limit is seen and counts as
  // whole.
  if (p == text.size()) return {std::string(text), true};
  const size_t lf = text.substr(0, p).rfind('\n');
  if (lf != std::string_view::npos && lf >= a) return {std::string(text.substr(0, lf + 1)), false};
  return {std::string(text.substr(0, p)), false};
}

bool Reads(std::string_view extension) {
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

bool Document(std::string_view extension) {
  return extension == "docx" || extension == "xlsx" || extension == "pptx" || extension == "rtf";
}

}  // namespace kuv::filetext
