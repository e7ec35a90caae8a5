/*
 * Checks how an icon is read from SVG, from its kept JSON and from a Base64 picture, and how an
 * app's tone is chosen. Refusal cases sit in tables: a loop runs each input, takes the error out
 * of the failed result through Refusal, and compares its wording with the expected text. Accepted
 * glyphs are compared as the JSON they turn into, accepted pictures as decoded pixels, since the
 * kept PNG is encoded again and its bytes may differ. Chunk and Bomb build by hand a PNG whose
 * header claims far more than its data holds. The tests share constants and helpers but no
 * changing state, so they can run in any order.
 */
#include "workshop/icons.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <set>

#include "base/base64.h"
#include "workshop/expect_test.h"
#include "workshop/refused.h"
#include "workshop/testpng.h"

namespace kuv::workshop {
namespace {

// Gives the reason of a refusal for comparing. It uses EXPECT and not ASSERT because a function
// that returns a string cannot return early the way ASSERT does; an error that is no refusal
// therefore fails the test and still yields its message.
std::string Refusal(const base::Error& e) {
  auto r = RefusalOf(e);
  EXPECT_TRUE(r) << "not a refusal: " << e.Message();
  // The test of r comes first so that an error without a refusal is not dereferenced.
  EXPECT_TRUE(r && r->Kind.empty());
  return r ? r->Reason : e.Message();
}

const std::string kOffGridBox = R"(an icon is drawn on the 24 by 24 grid every icon is: viewBox="0 0 24 24")";

// Builds an svg of n identical circles, each valid alone, so that only the count can decide: 14
// pass and 15 are refused. Being duplicates does not matter.
std::string Circles(int n) {
  std::string out = "<svg>";
  for (int i = 0; i < n; ++i) out += R"(<circle cx="12" cy="12" r="4"/>)";
  return out + "</svg>";
}

// Each input is meant to break one rule, and the exact wording shows which rule caught it. Lone
// shapes without an svg around them rely on ParseGlyph wrapping them.
TEST(ParseGlyph, Refusals) {
  // One M and 1200 digits make 1201 characters, one over the limit, and all of them are allowed in
  // path data. The number they spell is also far off the grid, so the expected wording requires
  // the length to be checked before the numbers.
  const std::string path_1201 = "M" + std::string(1200, '1');
  struct Case {
    const char* name;
    std::string svg;
    std::string refusal;
  };
  // Several cases sit just past a limit: 24.5 for a coordinate, 25 in points, -49 in path data, 15
  // shapes. NaN needs its own case because every ordered comparison with it is false, so a check
  // for "below 0 or above 24" would let it through. 1e999 overflows a double and must still get
  // the grid refusal. Doctype and entity declarations are refused as such, before any entity is
  // expanded.
  const Case cases[] = {
      {"viewBox of 48", R"(<svg viewBox="0 0 48 48"><path d="M1 1"/></svg>)", kOffGridBox},
      {"a group inside", R"(<svg><g/></svg>)",
       "<g> is not one of an icon's shapes: path, circle, ellipse, rect, line, polyline, polygon"},
      {"an element inside a shape", R"(<svg><path d="M1 1"><title/></path></svg>)",
       "an icon's shapes are listed one after another, with nothing inside them"},
      {"stroke on a path", R"(<path d="M1 1" stroke="red"/>)",
       "a shape says only where it is: stroke is KUV's (every icon is drawn in one line, one width and the app's "
       "colour)"},
      {"a filled circle of r 2", R"(<circle cx="1" cy="1" r="2" fill="currentColor"/>)",
       "a filled circle is a dot, of r 1 or less: draw anything larger as a line"},
      {"a circle filled with none", R"(<circle cx="1" cy="1" r="1" fill="none"/>)",
       "a shape says only where it is: fill is KUV's (every icon is drawn in one line, one width and the app's "
       "colour)"},
      {"a rect without height", R"(<rect x="1" y="1" width="3"/>)", "a rect needs x, y, width, height"},
      {"x2 of 24.5", R"(<line x1="0" y1="0" x2="24.5" y2="3"/>)",
       "x2 of a line is a number on the 24 by 24 grid, from 0 to 24"},
      {"NaN", R"(<line x1="NaN" y1="0" x2="2" y2="3"/>)",
       "x1 of a line is a number on the 24 by 24 grid, from 0 to 24"},
      {"a number far too large", R"(<circle cx="1e999" cy="1" r="1"/>)",
       "cx of a circle is a number on the 24 by 24 grid, from 0 to 24"},
      {"-49 in path data", R"(<path d="M1 1 L-49,2"/>)", "a path stays on the 24 by 24 grid: -49 is off it"},
      {"1201 characters of path data", "<path d=\"" + path_1201 + "\"/>",
       "a path's d is its commands and numbers, at most 1200 characters"},
      {"path data with a letter it has no use for", R"(<path d="M1 1 X2 2"/>)",
       "a path's d is its commands and numbers, at most 1200 characters"},
      {"a path without d", R"(<path/>)", "a path needs its d"},
      {"a polygon without points", R"(<polygon/>)", "a polygon needs its points"},
      {"points off the grid", R"(<polyline points="1,2 25,3"/>)", "points stay on the 24 by 24 grid: 25 is off it"},
      {"points with a command", R"(<polyline points="M1,2"/>)", "points are numbers: x,y x,y"},
      {"15 shapes", Circles(15), "an icon is a simple symbol: at most 14 shapes"},
      {"only a comment", "<svg><!-- nothing --></svg>",
       "an icon has at least one shape: a path, a circle, a rect, a line, a polyline, a polygon or an ellipse"},
      {"a word of text", R"(<svg><path d="M1 1"/>home</svg>)", "an icon has no words in it: draw what the app is for"},
      {"a word inside a shape", R"(<svg><path d="M1 1">x</path></svg>)",
       "an icon has no words in it: draw what the app is for"},
      {"a root that is not svg", R"(<svgx><path d="M1 1"/></svgx>)", "the icon is one <svg> with shapes in it"},
      {"an attribute of the root", R"x(<svg onload="x()"><path d="M1 1"/></svg>)x",
       "the <svg> of an icon says nothing but its grid: onload is KUV's"},
      {"a namespace prefix on the root", R"(<svg xmlns:xlink="http://www.w3.org/1999/xlink"><path d="M1 1"/></svg>)",
       "the <svg> of an icon says nothing but its grid: xlink is KUV's"},
      {"a default namespace on a shape", R"(<svg><path xmlns="http://www.w3.org/2000/svg" d="M1 1"/></svg>)",
       "a shape says only where it is: xmlns is KUV's (every icon is drawn in one line, one width and the app's "
       "colour)"},
      {"not well formed", R"(<svg><path d="M1 1"></svg>)", "the icon is not SVG that reads: ..."},
      {"an entity nobody declared", R"(<svg><path d="M1 1&nbsp;"/></svg>)", "the icon is not SVG that reads: ..."},
      {"an internal entity",
       "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<svg><path d=\"M1 &b;\"/></svg>",
       "the icon is not SVG that reads: <!DOCTYPE is not read in an icon"},
      {"a doctype after the root's start", R"(<svg><!DOCTYPE svg><path d="M1 1"/></svg>)",
       "the icon is not SVG that reads: <!DOCTYPE is not read in an icon"},
      {"an entity declaration alone", R"(<svg><!ENTITY x SYSTEM "file:///etc/passwd"><path d="M1 1"/></svg>)",
       "the icon is not SVG that reads: <!ENTITY is not read in an icon"},
  };
  for (const auto& c : cases) {
    auto got = ParseGlyph(c.svg);
    // Ends the test at the first input wrongly accepted, because the next line reads an error that
    // only a failed result has.
    ASSERT_FALSE(got) << c.name;
    ExpectWords(Refusal(got.error()), c.refusal, c.name);
  }
}

TEST(ParseGlyph, Accepted) {
  struct Case {
    const char* name;
    std::string svg;
    std::string json;
  };
  // The JSON shows what is normalised. Numbers lose spaces and a plus sign ("+3" becomes 3) and
  // come out in name order, as the map keeps them, so height precedes x. Path data stays as
  // written: "-48,.5-1.5e1 48" runs together the numbers -48, 0.5, -15 and 48, all within bounds.
  // A fill of none is accepted on the root, though a shape may not carry it.
  const Case cases[] = {
      {"a lone path is wrapped", R"(  <path d="M4 4 L20 20"/> )", R"([{"kind":"path","d":"M4 4 L20 20"}])"},
      {"a spaced viewBox",
       "<svg viewBox=\" 0  0\t24\n24 \" xmlns=\"http://www.w3.org/2000/svg\" fill=\"none\">"
       "<circle cx=\"12\" cy=\"12\" r=\"1\" fill=\"currentColor\"/></svg>",
       R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":1},"fill":true}])"},
      {"a rect without corner radii", R"(<rect x="1" y="2" width="3.5" height="4"/>)",
       R"([{"kind":"rect","num":{"height":4,"width":3.5,"x":1,"y":2}}])"},
      {"x2 of 24 and values trimmed", R"(<line x1=" 0" y1="0 " x2="24" y2="+3"/>)",
       R"([{"kind":"line","num":{"x1":0,"x2":24,"y1":0,"y2":3}}])"},
      {"-48 in path data, numbers run together", R"(<path d="M-48,.5-1.5e1 48z"/>)",
       R"([{"kind":"path","d":"M-48,.5-1.5e1 48z"}])"},
      {"14 shapes", Circles(14), ""},
      {"a comment and a processing instruction", R"(<svg><!-- c --><?pi x?><polygon points="1,2 3,4 5,6"/></svg>)",
       R"([{"kind":"polygon","points":"1,2 3,4 5,6"}])"},
      {"a tiny number", R"(<circle cx="0.00001" cy="0.0000001" r="1"/>)",
       R"([{"kind":"circle","num":{"cx":0.00001,"cy":1e-7,"r":1}}])"},
  };
  for (const auto& c : cases) {
    auto got = ParseGlyph(c.svg);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // An empty expectation means that being accepted is all that is checked.
    if (c.json.empty()) continue;
    auto json = GlyphJSON(*got);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

// JSON already in the server's form must come back character for character, so checking a carried
// glyph twice changes nothing.
TEST(CheckGlyphJSON, RoundTripAndRefusals) {
  const std::string circle = R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":4}}])";
  EXPECT_EQ(CheckGlyphJSON(circle).value(), circle);
  // Covers the optional fields and the awkward numbers together: 0.00005 must stay a plain
  // decimal, and the filled circle has r 1, the largest a dot may have.
  const std::string all =
      R"([{"kind":"path","d":"M1 1 L2.25 3"},{"kind":"polyline","points":"1,1 2,2"},)"
      R"({"kind":"circle","num":{"cx":0.5,"cy":0.00005,"r":1},"fill":true},{"kind":"line","num":{"x1":0,"x2":24,"y1":1,"y2":2}}])";
  EXPECT_EQ(CheckGlyphJSON(all).value(), all);
  // The same circle with its keys in another order and an explicit false fill comes back in the
  // one kept form, where a false fill is left out.
  EXPECT_EQ(CheckGlyphJSON(R"([{"num":{"r":4,"cy":12,"cx":12},"kind":"circle","fill":false}])").value(), circle);

  struct Case {
    const char* name;
    std::string json;
    std::string refusal;
  };
  // JSON that does not fit the shape of a glyph gets one general refusal; JSON that fits is then
  // held to the drawing rules and gets their wording. The two markup cases put a quote into a
  // value and into an attribute name, where it could end an attribute early if the glyph were
  // written as SVG unescaped.
  const Case cases[] = {
      {"an unknown key", R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":4},"colour":"red"}])",
       "the icon could not be read"},
      {"not JSON", "[{", "the icon could not be read"},
      {"a number as text", R"([{"kind":"circle","num":{"cx":"12","cy":12,"r":4}}])", "the icon could not be read"},
      {"an unknown kind", R"([{"kind":"g"}])", "<g> is not one of an icon's shapes"},
      {"a rule of drawn icons", R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":30}}])",
       "r of a circle is a number on the 24 by 24 grid, from 0 to 24"},
      {"markup smuggled in path data", R"([{"kind":"path","d":"M1 1\"/><text>hi</text><path d=\"M1 1"}])",
       "a path's d is its commands and numbers, at most 1200 characters"},
      {"an attribute name with markup", R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":4,"a\"b":1}}])",
       "the icon is not SVG that reads: ..."},
      {"no shapes", "[]",
       "an icon has at least one shape: a path, a circle, a rect, a line, a polyline, a polygon or an ellipse"},
  };
  for (const auto& c : cases) {
    auto got = CheckGlyphJSON(c.json);
    ASSERT_FALSE(got) << c.name;
    ExpectWords(Refusal(got.error()), c.refusal, c.name);
  }
}

using testing::Png;

// The pixels of a PNG as 8-bit RGBA, read by libpng.
std::vector<png_byte> Pixels(const std::string& png) {
  // libpng's simplified reader wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Set after the header is read, which fills in the file's own format, and before the buffer is
  // sized, since PNG_IMAGE_SIZE depends on it. A 256 by 256 picture takes 256 * 256 * 4 = 262144
  // bytes whatever format it was stored in.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  return pixels;
}

// Appends one PNG chunk: length, type, data, checksum. The type must be four letters.
void Chunk(std::string& out, const char* type, const std::string& data) {
  // PNG numbers are big-endian, so the highest byte goes first: 13 is written as 00 00 00 0d.
  auto be = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  // The length counts the data alone, while the checksum below covers type and data but not the
  // length.
  be(static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  out += body;
  be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG that claims to be 100,000 pixels square, whose few hundred bytes of
// data inflate to rows of zeros: decoding it whole would ask for tens of
// gigabytes.
std::string Bomb() {
  std::string ihdr;
  for (uint32_t v : {100000u, 100000u}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
  }
  // The explicit length keeps the zero bytes, at which a plain C string would end. With the two
  // sizes this makes the 13 bytes an IHDR must have.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  // One row at the claimed width: a filter byte and 100000 pixels of 4 bytes, 400001 in all.
  const std::string zeros(400001, '\0');
  // size goes in as the room available and comes out as the length used, so the buffer has to be
  // cut afterwards; otherwise the unused tail would land in the IDAT chunk and make the file
  // large.
  uLongf size = compressBound(zeros.size());
  std::string data(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(data.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()),
                      zeros.size(), 9),
            Z_OK);
  data.resize(size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", data);
  Chunk(out, "IEND", "");
  return out;
}

TEST(IconImage, KeptAndRefused) {
  const std::string rgba = Png(256, 256);
  // Spaces before the data address and a newline after it must not matter.
  auto kept = IconImage(fmt::format("  data:image/png;base64,{}\n", base::Base64Encode(rgba)));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(Pixels(*kept), Pixels(rgba));
  // Other pixel layouts, gray and 16-bit linear among them, must be accepted too. Both sides are
  // decoded to 8-bit RGBA, so the comparison does not depend on how the kept PNG is stored.
  for (png_uint_32 format :
       std::vector<png_uint_32>{PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_LINEAR_RGB_ALPHA}) {
    const std::string other = Png(256, 256, format);
    auto again = IconImage(base::Base64Encode(other));
    ASSERT_TRUE(again) << format << ": " << again.error().Message();
    EXPECT_EQ(Pixels(*again), Pixels(other)) << format;
  }

  const std::string bomb = Bomb();
  // Makes sure the input is small, so that the refusal expected below has to come from the claimed
  // pixel size and not from the length of the text.
  ASSERT_LT(bomb.size(), 1000u);
  // Half of the file still holds the whole header with the right size, so what fails is reading
  // the pixels, and the refusal differs from the one for size.
  std::string cut = rgba.substr(0, rgba.size() / 2);
  const std::string size = "the image is 256 by 256 pixels, as an icon is";
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;
  };
  // The JPEG bytes carry an explicit length because they contain zeros. The last text is 786433
  // characters, not a multiple of four and so not complete Base64 either; the wording expected is
  // about size, which means the length is checked before decoding.
  const Case cases[] = {
      {"255 by 256", base::Base64Encode(Png(255, 256)), size},
      {"a decompression bomb", base::Base64Encode(bomb), size},
      {"a JPEG", base::Base64Encode(std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(300, 'x')),
       "the image could not be read"},
      {"cut short", base::Base64Encode(cut), "the image could not be read"},
      {"not Base64", "data:image/png;base64,@@@@", "the image could not be read"},
      {"larger than an icon can be", std::string(786433, 'A'), "the image is larger than an icon can be"},
  };
  for (const auto& c : cases) {
    auto got = IconImage(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Refusal(got.error()), c.refusal) << c.name;
  }
}

TEST(Tones, CheckDefaultAndIcon) {
  EXPECT_TRUE(CheckTone("blue"));
  // Tone names are matched with their case.
  auto capital = CheckTone("Blue");
  ASSERT_FALSE(capital);
  EXPECT_EQ(Refusal(capital.error()),
            "the colour is one of red, orange, amber, yellow, lime, green, emerald, teal, cyan, sky, blue, indigo, "
            "violet, purple, fuchsia, pink, rose, gray");

  // FNV-1a of "" is its offset basis, 2166136261 % 6 == 1.
  EXPECT_EQ(DefaultTone(""), "violet");
  // The remainder picks from six default tones, not from the full list in the refusal above: 4
  // gives blue and 1 gives violet, which stand eleventh and thirteenth there.
  EXPECT_EQ(DefaultTone("a"), "blue");  // 0xe40c292c % 6 == 4
  std::set<std::string_view> seen;
  // The set outlives each formatted uid, so the views returned must point at lasting names and not
  // into the argument. Sixty uids are enough to reach all six defaults.
  for (int i = 0; i < 60; ++i) seen.insert(DefaultTone(fmt::format("app-{}", i)));
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(DefaultTone("app-7"), DefaultTone(std::string("app-") + "7"));

  const std::string glyph = R"([{"kind":"circle","num":{"cx":12,"cy":12,"r":4}}])";
  // With no tone chosen, the default for "a" is used, and with no picture the image key is left
  // out.
  EXPECT_EQ(base::Json(IconOf("a", glyph, "", "")).dump(),
            R"({"glyph":[{"kind":"circle","num":{"cx":12,"cy":12,"r":4}}],"tone":"blue"})");
  // A picture wins over a glyph, even a valid one, and a chosen tone over the default. IconOf
  // encodes the bytes it is given without checking that they are a PNG: the three letters "PNG"
  // become UE5H.
  EXPECT_EQ(base::Json(IconOf("a", glyph, "red", "PNG")).dump(),
            R"({"glyph":null,"tone":"red","image":"data:image/png;base64,UE5H"})");
  // A kept glyph that is broken or empty gives null and no error, and the glyph key stays.
  EXPECT_EQ(base::Json(IconOf("a", "[{", "teal", "")).dump(), R"({"glyph":null,"tone":"teal"})");
  EXPECT_EQ(base::Json(IconOf("a", "", "teal", "")).dump(), R"({"glyph":null,"tone":"teal"})");
}

}  // namespace
}  // namespace kuv::workshop
