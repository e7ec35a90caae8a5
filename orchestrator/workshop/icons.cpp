/*
 * Turns an icon given as SVG text, as JSON or as a base64 PNG into a narrow checked form, and
 * builds the Icon that is shown. ParseGlyph runs expat over the SVG; its callbacks share a
 * GlyphReader, pass shapes to ReadShape and stop at the first refusal. CheckGlyphJSON turns JSON
 * back into SVG and sends it through ParseGlyph, so both inputs meet the same rules, and GlyphJSON
 * writes the result. IconImage decodes a PNG to pixels and encodes them afresh. IconOf reads kept
 * values more leniently and falls back to a tone derived from the uid.
 */
#include "workshop/icons.h"

#include <expat.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "base/base64.h"
#include "base/htmlescape.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "workshop/refused.h"

namespace kuv::workshop {

namespace {

constexpr size_t kMaxShapes = 14;
constexpr size_t kMaxPathData = 1200;
// Counted on the base64 text before decoding, prefix included: 786432 characters decode to at most
// 589824 bytes.
constexpr size_t kMaxImageText = 786432;
constexpr unsigned kImageSide = 256;
constexpr std::string_view kDataPrefix = "data:image/png;base64,";

// Numeric lists the attributes read as numbers from 0 to 24, MustHave those that may not be
// missing. A rect's rx and ry are in the first list only, so they are optional. The d and points
// attributes are in neither, as ReadShape handles them by name.
struct KindRule {
  std::string_view Kind;
  std::vector<std::string_view> Numeric;
  std::vector<std::string_view> MustHave;
};

const std::vector<KindRule>& IconsKinds() {
  static const std::vector<KindRule> kinds = {
      {"path", {}, {}},
      {"polyline", {}, {}},
      {"polygon", {}, {}},
      {"circle", {"cx", "cy", "r"}, {"cx", "cy", "r"}},
      {"ellipse", {"cx", "cy", "rx", "ry"}, {"cx", "cy", "rx", "ry"}},
      {"rect", {"x", "y", "width", "height", "rx", "ry"}, {"x", "y", "width", "height"}},
      {"line", {"x1", "y1", "x2", "y2"}, {"x1", "y1", "x2", "y2"}},
  };
  return kinds;
}

const KindRule* KindOf(std::string_view kind) {
  for (const auto& k : IconsKinds()) {
    if (k.Kind == kind) return &k;
  }
  return nullptr;
}

// These are let through on the <svg> but not kept: apart from viewBox their values are not even
// looked at, and only the shapes reach the Glyph.
constexpr std::string_view kRootAttributes[] = {"xmlns",  "width",        "height",         "viewBox",         "fill",
                                                "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "class"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Lets a viewBox be compared as text however it is spaced: "0  0 24\n24" becomes "0 0 24 24".
std::string SingleSpaced(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string_view TrimXMLSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number as the whole text (a sign, digits, a point, an
// exponent; "NaN" and infinities read too and fail the range checks).
std::optional<double> Number(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed first; a second one is refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  // This error covers numbers too large and too small alike and leaves v unset, so the sign of the
  // exponent decides: "1e-999" reads as 0, while "1e999" becomes an infinity that the range checks
  // turn down.
  if (ec == std::errc::result_out_of_range) {
    if (s.find("e-") != s.npos || s.find("E-") != s.npos) return 0.0;
    return s.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool IconsIsDigit(char c) { return c >= '0' && c <= '9'; }

// Every number written in path data or a point list, as written: a sign,
// digits with an optional point and more digits (or a point and digits),
// and an optional exponent, found leftmost first.
std::vector<std::string_view> NumbersIn(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    // Numbers may touch, as path data allows: "10-5.5.5" gives "10", "-5.5" and ".5", because a
    // sign or a second point starts the next number.
    size_t j = i;
    if (s[j] == '+' || s[j] == '-') ++j;
    if (j < s.size() && IconsIsDigit(s[j])) {
      while (j < s.size() && IconsIsDigit(s[j])) ++j;
      if (j < s.size() && s[j] == '.') ++j;
      while (j < s.size() && IconsIsDigit(s[j])) ++j;
    } else if (j + 1 < s.size() && s[j] == '.' && IconsIsDigit(s[j + 1])) {
      ++j;
      while (j < s.size() && IconsIsDigit(s[j])) ++j;
    } else {
      // Moves on by one character only, so in "--5" the first sign is passed over and "-5" is
      // still found.
      ++i;
      continue;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      // An e belongs to the number only if digits follow it, so k looks ahead and j moves only on
      // success: "5e" gives "5".
      size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      if (k < s.size() && IconsIsDigit(s[k])) {
        while (k < s.size() && IconsIsDigit(s[k])) ++k;
        j = k;
      }
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An empty text fails, so an attribute that is present but blank is refused by this check.
bool OnlyOf(std::string_view s, std::string_view allowed) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [&](char c) { return IsSpace(c) || allowed.find(c) != allowed.npos; });
}

// The first number of `s` outside [lo, hi], as written.
std::optional<std::string_view> OffGrid(std::string_view s, double lo, double hi) {
  // The numbers are compared as written, without following the path's commands: relative offsets,
  // radii and arc angles all meet the same limits.
  for (auto n : NumbersIn(s)) {
    auto v = Number(n);
    if (!v || std::isnan(*v) || *v < lo || *v > hi) return n;
  }
  return std::nullopt;
}

// The shortest text that reads back as exactly `v`, with an exponent only
// below 0.0001 (and 1e-6 where `json`, as JSON encoders of other languages
// write it).
std::string ShortNumber(double v, bool json) {
  char buf[64];
  const double small = json ? 1e-6 : 1e-4;
  // Zero is kept out of the exponent form, which would write it as "0e+00". For 0.00005 the limit
  // makes the difference: "5e-05" for SVG, "0.00005" for JSON.
  const bool exponent = v != 0 && std::abs(v) < small;
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exponent && json) {
    // "1e-07" as "1e-7".
    size_t e = out.find('e');
    // An exponent is used only for values below the limit, so a minus always follows the e and the
    // digits start two places after it. "1e-10" has no leading zero and stays as it is.
    size_t digits = e + 2;
    while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
  }
  return out;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Takes the attributes one by one, refusing any the kind does not have, then checks what must hold
// for the shape as a whole. Those checks wait until the loop is done because attributes can come
// in any order: fill may stand before r.
base::Result<Shape> ReadShape(const std::string& name, const Attributes& attributes) {
  const KindRule* rule = KindOf(name);
  if (rule == nullptr) {
    return base::Fail(Refuse(fmt::format(
        "<{}> is not one of an icon's shapes: path, circle, ellipse, rect, line, polyline, polygon", name)));
  }
  Shape shape{.Kind = name};
  for (const auto& [attr, raw] : attributes) {
    const std::string_view value = TrimXMLSpace(raw);
    // A fill with another value, or on another kind, falls through to the last branch and is
    // refused there as an attribute that is not the shape's to set.
    if (name == "circle" && attr == "fill" && value == "currentColor") {
      shape.Fill = true;
    } else if (name == "path" && attr == "d") {
      if (value.size() > kMaxPathData || !OnlyOf(value, "MmLlHhVvCcSsQqTtAaZz0123456789.,+-eE")) {
        return base::Fail(
            Refuse(fmt::format("a path's d is its commands and numbers, at most {} characters", kMaxPathData)));
      }
      // The range is wider than the 0 to 24 of the other shapes because relative commands need
      // negative numbers.
      if (auto off = OffGrid(value, -48, 48)) {
        return base::Fail(Refuse(fmt::format("a path stays on the 24 by 24 grid: {} is off it", *off)));
      }
      shape.D = value;
    } else if ((name == "polyline" || name == "polygon") && attr == "points") {
      if (!OnlyOf(value, "0123456789.,+-eE")) return base::Fail(Refuse("points are numbers: x,y x,y"));
      if (auto off = OffGrid(value, 0, 24)) {
        return base::Fail(Refuse(fmt::format("points stay on the 24 by 24 grid: {} is off it", *off)));
      }
      shape.Points = value;
    } else {
      if (std::find(rule->Numeric.begin(), rule->Numeric.end(), attr) == rule->Numeric.end()) {
        return base::Fail(
            Refuse(fmt::format("a shape says only where it is: {} is KUV's (every icon is drawn in one line, one width "
                               "and the app's colour)",
                               attr)));
      }
      auto v = Number(value);
      // NaN needs its own test: it is neither below 0 nor above 24, so the comparisons would let
      // it pass.
      if (!v || std::isnan(*v) || *v < 0 || *v > 24) {
        return base::Fail(Refuse(fmt::format("{} of a {} is a number on the 24 by 24 grid, from 0 to 24", attr, name)));
      }
      shape.Num[attr] = *v;
    }
  }
  // Asking contains first keeps the index operator from adding an r of 0. A filled circle with no
  // r goes on to the check for missing attributes.
  if (shape.Fill && shape.Num.contains("r") && shape.Num["r"] > 1) {
    return base::Fail(Refuse("a filled circle is a dot, of r 1 or less: draw anything larger as a line"));
  }
  // A blank d has already been refused in the loop, so this catches a path with no d attribute.
  if (name == "path" && shape.D.empty()) return base::Fail(Refuse("a path needs its d"));
  if ((name == "polyline" || name == "polygon") && shape.Points.empty()) {
    return base::Fail(Refuse(fmt::format("a {} needs its points", name)));
  }
  for (auto must : rule->MustHave) {
    if (!shape.Num.contains(std::string(must))) {
      std::string all;
      for (auto m : rule->MustHave) all += all.empty() ? std::string(m) : fmt::format(", {}", m);
      return base::Fail(Refuse(fmt::format("a {} needs {}", name, all)));
    }
  }
  return shape;
}

// The reader's state between expat's callbacks; the first refusal stops
// the parse.
struct GlyphReader {
  XML_Parser Parser = nullptr;
  // 0 before the <svg>, 1 directly inside it, 2 inside a shape; OnStart decides by it what an
  // element may be.
  int Depth = 0;
  Glyph Shapes;
  std::optional<base::Error> Refusal;
  std::string Unread;   // why the text is not XML this reader reads
  Attributes Declared;  // namespace declarations of the next element, as attributes

  void Stop(base::Error e) {
    // The first refusal is kept, as expat can still deliver a callback after it has been told to
    // stop. XML_FALSE makes the stop final.
    if (!Refusal) Refusal = std::move(e);
    XML_StopParser(Parser, XML_FALSE);
  }
};

// With namespaces on, expat joins a name's namespace and local part by this
// byte.
constexpr char kNameSep = '\x01';

// Turns a namespace, the separator and "circle" into "circle"; a name without a namespace comes
// back unchanged.
std::string Local(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.rfind(kNameSep);
  return std::string(sep == n.npos ? n : n.substr(sep + 1));
}

void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* r = static_cast<GlyphReader*>(data);
  if (r->Refusal) return;
  // Expat reports an element's namespace declarations before the element itself, so what has
  // gathered here belongs to this one. The clear afterwards gives the moved-from list a known
  // state for the next.
  Attributes attributes = std::move(r->Declared);
  r->Declared.clear();
  // Expat hands over names and values in turn, ended by a null pointer.
  for (size_t i = 0; attrs[i] != nullptr; i += 2) attributes.emplace_back(Local(attrs[i]), attrs[i + 1]);
  const std::string local = Local(name);
  if (r->Depth == 0) {
    if (local != "svg") return r->Stop(Refuse("the icon is one <svg> with shapes in it"));
    for (const auto& [attr, value] : attributes) {
      if (std::find(std::begin(kRootAttributes), std::end(kRootAttributes), attr) == std::end(kRootAttributes)) {
        return r->Stop(Refuse(fmt::format("the <svg> of an icon says nothing but its grid: {} is KUV's", attr)));
      }
      if (attr == "viewBox" && SingleSpaced(value) != "0 0 24 24") {
        return r->Stop(Refuse(R"(an icon is drawn on the 24 by 24 grid every icon is: viewBox="0 0 24 24")"));
      }
    }
  } else if (r->Depth == 1) {
    auto shape = ReadShape(local, attributes);
    if (!shape) return r->Stop(shape.error());
    r->Shapes.push_back(std::move(*shape));
    // Checked after the push, so the 15th shape is the one that stops the parse.
    if (r->Shapes.size() > kMaxShapes) {
      return r->Stop(Refuse(fmt::format("an icon is a simple symbol: at most {} shapes", kMaxShapes)));
    }
  } else {
    return r->Stop(Refuse("an icon's shapes are listed one after another, with nothing inside them"));
  }
  // Reached only by an accepted element. After a refusal Depth is out of step, which does no harm
  // because OnStart then returns at once.
  ++r->Depth;
}

void OnEnd(void* data, const XML_Char*) { --static_cast<GlyphReader*>(data)->Depth; }

void OnText(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<GlyphReader*>(data);
  // Expat may deliver one text in several pieces; judging them singly is enough, since one piece
  // that is not blank is already a refusal. Line breaks and indentation between shapes pass.
  if (!r->Refusal && !base::TrimSpace(std::string_view(s, static_cast<size_t>(len))).empty()) {
    r->Stop(Refuse("an icon has no words in it: draw what the app is for"));
  }
}

// A namespace declaration is an attribute of the element it stands on:
// xmlns itself, or the prefix it declares.
void OnNamespace(void* data, const XML_Char* prefix, const XML_Char*) {
  // The value is left empty because only the name is judged: xmlns is accepted on the <svg>, while
  // a declared prefix such as "foo" is refused like any unknown attribute.
  static_cast<GlyphReader*>(data)->Declared.emplace_back(prefix == nullptr ? "xmlns" : prefix, "");
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

base::Error Unreadable(std::string_view why) { return Refuse(fmt::format("the icon is not SVG that reads: {}", why)); }

// What the JSON form of a glyph decodes to, with no key but the known ones.
std::optional<Glyph> DecodeGlyph(const base::Json& j, bool strict) {
  // Only the JSON types are checked here, not kinds or ranges. An empty optional means the form is
  // wrong, while JSON null is a glyph without shapes. CheckGlyphJSON asks for strict, which turns
  // down unknown keys; IconOf does not, and passes over them.
  if (j.is_null()) return Glyph{};
  if (!j.is_array()) return std::nullopt;
  Glyph glyph;
  for (const auto& s : j) {
    if (s.is_null()) {
      // A null entry becomes a shape with no kind, which CheckGlyphJSON then refuses by its empty
      // name.
      glyph.emplace_back();
      continue;
    }
    if (!s.is_object()) return std::nullopt;
    Shape shape;
    for (const auto& [key, v] : s.items()) {
      if (key == "kind" || key == "d" || key == "points") {
        if (!v.is_string() && !v.is_null()) return std::nullopt;
        std::string& into = key == "kind" ? shape.Kind : key == "d" ? shape.D : shape.Points;
        into = v.is_null() ? "" : v.get<std::string>();
      } else if (key == "num") {
        if (!v.is_object() && !v.is_null()) return std::nullopt;
        if (v.is_null()) continue;
        for (const auto& [name, n] : v.items()) {
          if (!n.is_number()) return std::nullopt;
          shape.Num[name] = n.get<double>();
        }
      } else if (key == "fill") {
        if (!v.is_boolean() && !v.is_null()) return std::nullopt;
        shape.Fill = v.is_boolean() && v.get<bool>();
      } else if (strict) {
        return std::nullopt;
      }
    }
    glyph.push_back(std::move(shape));
  }
  return glyph;
}

// The rows of a PNG whose header has been read, as 8- or 16-bit RGBA.
// libpng reports failures by jumping back here, so nothing in this
// function owns memory: the rows belong to the caller.
bool ReadRows(png_structp png, png_infop /*info*/, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so an error libpng raises after the pixels also makes the
  // image unreadable.
  png_read_end(png, nullptr);
  return true;
}

bool WriteRows(png_structp png, png_infop info, unsigned depth, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  // The new file gets only this header and the rows: nothing else the uploaded PNG carried, such
  // as text chunks, is passed on.
  png_set_IHDR(png, info, kImageSide, kImageSide, static_cast<int>(depth), PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

// A view with a read position. It owns nothing, so the decoded bytes must outlive the reading.
struct Source {
  std::string_view Bytes;
  size_t At = 0;
};

void ReadFrom(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  // At never passes the end, so the subtraction cannot wrap. png_error does not return: it ends in
  // Stop, and the copy below is not reached.
  if (s->Bytes.size() - s->At < n) png_error(png, "the data ends early");
  std::memcpy(out, s->Bytes.data() + s->At, n);
  s->At += n;
}

void WriteTo(png_structp png, png_bytep in, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}

// An empty function and not null: given null, libpng would use its own flush, which takes the io
// pointer for a FILE.
void Flush(png_structp) {}

// libpng's words are not shown: a failure becomes the refusal.
void Quiet(png_structp, png_const_charp) {}
// libpng requires that its error function never returns. The jump lands in the setjmp of
// ReadHeader, ReadRows or WriteRows, whichever is running.
[[noreturn]] void Stop(png_structp png, png_const_charp) { png_longjmp(png, 1); }

enum class Header { kRead, kUnreadable };

// Reads the header and sets up the expansion to RGBA; libpng jumps back
// here on a failure.
Header ReadHeader(png_structp png, png_infop info, png_uint_32& width, png_uint_32& height, int& depth) {
  if (setjmp(png_jmpbuf(png))) return Header::kUnreadable;
  png_read_info(png, info);
  int color = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
  // A wrong size still counts as read, with no expansion set up: the caller must compare width and
  // height before it asks for the row size.
  if (width != kImageSide || height != kImageSide) return Header::kRead;
  // Palettes become RGB, greys of fewer than 8 bits become 8, and a transparent colour becomes an
  // alpha channel; the next call turns grey into RGB.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  // Images without alpha get a fully opaque one, and the value for that depends on the depth:
  // 0xffff for 16 bits, 0xff otherwise.
  if (depth == 16) {
    png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  } else {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  // Applies the requests above to info, so it must come after them and before the depth and row
  // size are read. A 1-bit grey image reports a depth of 8 from here on.
  png_read_update_info(png, info);
  depth = png_get_bit_depth(png, info);
  return Header::kRead;
}

}  // namespace

base::Result<Glyph> ParseGlyph(std::string_view svg) {
  std::string text(TrimXMLSpace(svg));
  // Bare shapes are accepted and wrapped, so a lone <path> reads like a whole icon. An empty text
  // becomes an empty <svg> and is refused below for having no shape.
  if (!text.starts_with("<svg")) text = fmt::format("<svg viewBox=\"0 0 24 24\">{}</svg>", text);
  // Declarations are never read: an entity a document declares for itself
  // can grow a few bytes into gigabytes.
  for (std::string_view declaration : {"<!DOCTYPE", "<!ENTITY"}) {
    if (text.find(declaration) != std::string::npos) {
      return base::Fail(Unreadable(fmt::format("{} is not read in an icon", declaration)));
    }
  }
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kNameSep));
  if (!parser) return base::Fail("read the icon: the XML reader could not start");
  GlyphReader reader{.Parser = parser.get()};
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartNamespaceDeclHandler(parser.get(), OnNamespace);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text goes in at once, marked as final. XML_Parse takes its length as an int, hence
  // the cap before the cast.
  const bool parsed = XML_Parse(parser.get(), text.data(), static_cast<int>(std::min<size_t>(text.size(), INT32_MAX)),
                                XML_TRUE) == XML_STATUS_OK;
  // Looked at before the parse result: stopping the parser makes XML_Parse fail as well, and its
  // message would hide the real reason.
  if (reader.Refusal) return base::Fail(*reader.Refusal);
  if (!parsed) {
    return base::Fail(Unreadable(fmt::format("line {}: {}", XML_GetCurrentLineNumber(parser.get()),
                                             XML_ErrorString(XML_GetErrorCode(parser.get())))));
  }
  if (reader.Shapes.empty()) {
    return base::Fail(Refuse(
        "an icon has at least one shape: a path, a circle, a rect, a line, a polyline, a polygon or an ellipse"));
  }
  return std::move(reader.Shapes);
}

// Writes the text piece by piece, which fixes the order of a shape's fields and leaves out empty
// ones: a path with d "M4 4h16" becomes [{"kind":"path","d":"M4 4h16"}].
base::Result<std::string> GlyphJSON(const Glyph& glyph) {
  std::string out = "[";
  for (const auto& s : glyph) {
    if (out.size() > 1) out += ",";
    out += fmt::format("{{\"kind\":{}", base::Json(s.Kind).dump());
    if (!s.D.empty()) out += fmt::format(",\"d\":{}", base::Json(s.D).dump());
    if (!s.Points.empty()) out += fmt::format(",\"points\":{}", base::Json(s.Points).dump());
    if (!s.Num.empty()) {
      std::string num;
      for (const auto& [name, v] : s.Num) {
        // JSON has no way to write infinities or NaN, so the whole glyph fails instead of yielding
        // text that no reader accepts.
        if (!std::isfinite(v)) return base::Fail(fmt::format("keep the icon: {} is not a number JSON holds", name));
        num += fmt::format("{}{}:{}", num.empty() ? "" : ",", base::Json(name).dump(), ShortNumber(v, true));
      }
      out += fmt::format(",\"num\":{{{}}}", num);
    }
    if (s.Fill) out += ",\"fill\":true";
    out += "}";
  }
  return out + "]";
}

// Returns the glyph written anew by GlyphJSON, not the text that was given. JSON null decodes to
// no shapes and is refused by ParseGlyph.
base::Result<std::string> CheckGlyphJSON(std::string_view json) {
  base::Json j = base::ParseJsonValue(json);
  auto glyph = j.is_discarded() ? std::nullopt : DecodeGlyph(j, true);
  if (!glyph) return base::Fail(Refuse("the icon could not be read"));
  std::string svg = R"(<svg viewBox="0 0 24 24">)";
  for (const auto& s : *glyph) {
    // The kind goes into the SVG as a tag name without escaping, so it must be a known one before
    // it is written.
    if (KindOf(s.Kind) == nullptr)
      return base::Fail(Refuse(fmt::format("<{}> is not one of an icon's shapes", s.Kind)));
    svg += fmt::format("<{}", s.Kind);
    if (!s.D.empty()) svg += fmt::format(" d=\"{}\"", base::EscapeHTML(s.D));
    if (!s.Points.empty()) svg += fmt::format(" points=\"{}\"", base::EscapeHTML(s.Points));
    for (const auto& [name, v] : s.Num)
      svg += fmt::format(" {}=\"{}\"", base::EscapeHTML(name), base::EscapeHTML(ShortNumber(v, false)));
    // Written for whatever kind has it set; ReadShape then refuses it on anything but a small
    // circle.
    if (s.Fill) svg += R"( fill="currentColor")";
    svg += "/>";
  }
  svg += "</svg>";
  auto parsed = ParseGlyph(svg);
  if (!parsed) return base::Fail(parsed.error());
  return GlyphJSON(*parsed);
}

base::Result<std::string> IconImage(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() > kMaxImageText) return base::Fail(Refuse("the image is larger than an icon can be"));
  if (t.starts_with(kDataPrefix)) t.remove_prefix(kDataPrefix.size());
  auto bytes = base::Base64Decode(t);
  const base::Error unreadable = Refuse("the image could not be read");
  // The order matters: png_sig_cmp reads 8 bytes, so their presence is checked first.
  if (!bytes || bytes->size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes->data()), 0, 8) != 0) {
    return base::Fail(unreadable);
  }

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Stop, Quiet);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  // Covers a reader that was not created and one without its info; the destroy call accepts both.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail("read the image: the PNG reader could not start");
  }
  Source source{.Bytes = *bytes};
  png_set_read_fn(png, &source, ReadFrom);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  // The size is known from the header alone: a picture is refused before
  // any of its rows are inflated, however large it claims to be.
  const Header header = ReadHeader(png, info, width, height, depth);
  if (header == Header::kUnreadable) {
    png_destroy_read_struct(&png, &info, nullptr);
    return base::Fail(unreadable);
  }
  if (width != kImageSide || height != kImageSide) {
    png_destroy_read_struct(&png, &info, nullptr);
    return base::Fail(Refuse(fmt::format("the image is {} by {} pixels, as an icon is", kImageSide, kImageSide)));
  }
  // The size after expansion, 4 channels a pixel: 1024 bytes a row at 8 bits and 2048 at 16, so
  // pixels takes 262144 or 524288 bytes.
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_byte> pixels(row_bytes * kImageSide);
  std::vector<png_bytep> rows(kImageSide);
  for (size_t i = 0; i < kImageSide; ++i) rows[i] = pixels.data() + i * row_bytes;
  const bool read = ReadRows(png, info, rows);
  // Released before the result is looked at, so both outcomes free it; the pixels are in this
  // function's own buffer and stay valid for the writer.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read) return base::Fail(unreadable);

  std::string out;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Stop, Quiet);
  png_infop winfo = writer == nullptr ? nullptr : png_create_info_struct(writer);
  if (winfo == nullptr) {
    png_destroy_write_struct(&writer, nullptr);
    return base::Fail("keep the image: the PNG writer could not start");
  }
  png_set_write_fn(writer, &out, WriteTo, Flush);
  // The depth is the one after expansion, 8 or 16. Reader and writer use the same byte order, so
  // the rows pass over unchanged.
  const bool written = WriteRows(writer, winfo, static_cast<unsigned>(depth), rows);
  png_destroy_write_struct(&writer, &winfo);
  if (!written) return base::Fail("keep the image: the PNG could not be written");
  // These are the raw bytes of the PNG; the data prefix and base64 are added by IconOf.
  return out;
}

const std::vector<std::string_view>& Tones() {
  static const std::vector<std::string_view> tones = {"red",     "orange", "amber",   "yellow", "lime", "green",
                                                      "emerald", "teal",   "cyan",    "sky",    "blue", "indigo",
                                                      "violet",  "purple", "fuchsia", "pink",   "rose", "gray"};
  return tones;
}

// The match is exact, so an empty tone is refused here, although IconOf takes one as a request for
// the default.
base::Result<> CheckTone(std::string_view tone) {
  const auto& tones = Tones();
  if (std::find(tones.begin(), tones.end(), tone) != tones.end()) return {};
  std::string all;
  for (auto t : tones) all += all.empty() ? std::string(t) : fmt::format(", {}", t);
  return base::Fail(Refuse(fmt::format("the colour is one of {}", all)));
}

// A 32-bit FNV-1a hash of the uid picks the tone, so an app without one of its own keeps the same
// colour from run to run. An empty uid leaves the starting value, whose remainder by 6 is 1:
// violet. Reordering or resizing the list would recolour such apps.
std::string_view DefaultTone(std::string_view uid) {
  static constexpr std::string_view kDefaults[] = {"sky", "violet", "indigo", "teal", "blue", "orange"};
  uint32_t h = 2166136261u;
  for (char c : uid) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and the
    // same uid could get another tone on another platform.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return kDefaults[h % std::size(kDefaults)];
}

void to_json(base::Json& j, const Icon& icon) {
  j = base::Json::object();
  // The glyph key is present even with nothing drawn, and stays null if GlyphJSON fails; image
  // appears only when there is one.
  j["glyph"] = nullptr;
  if (icon.Drawn) {
    if (auto text = GlyphJSON(*icon.Drawn)) j["glyph"] = base::ParseJsonValue(*text);
  }
  j["tone"] = icon.Tone;
  if (!icon.Image.empty()) j["image"] = icon.Image;
}

Icon IconOf(std::string_view uid, std::string_view glyph_json, std::string_view tone, std::string_view image) {
  Icon icon{.Tone = tone.empty() ? std::string(DefaultTone(uid)) : std::string(tone)};
  // An image wins over a glyph: the glyph text is then not read at all, and Drawn stays unset.
  if (!image.empty()) {
    icon.Image = fmt::format("{}{}", kDataPrefix, base::Base64Encode(image));
    return icon;
  }
  if (glyph_json.empty()) return icon;
  base::Json j = base::ParseJsonValue(glyph_json);
  if (!j.is_discarded()) {
    // A glyph that does not decode leaves the icon undrawn and is not an error. JSON null would
    // decode to an empty glyph, so it is excluded to keep Drawn unset.
    if (auto g = DecodeGlyph(j, false); g && !j.is_null()) icon.Drawn = std::move(*g);
  }
  return icon;
}

}  // namespace kuv::workshop
