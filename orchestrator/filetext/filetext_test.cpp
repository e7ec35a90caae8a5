/*
 * Checks the text drawn from each kind of file, the reasons given for refusals, and the limits on
 * size and nesting. Small builders assemble Office packages in memory from XML fragments, so that
 * a case shows only the markup it is about. Most tests are tables of cases run through Text, with
 * Reason folding a result into one string to compare. The last ones check where long texts are
 * cut.
 */
#include "filetext/filetext.h"

#include <gtest/gtest.h>

#include "filetext/package.h"
#include "ziparchive/zipwriter.h"

namespace kuv::filetext {
namespace {

using ziparchive::testkit::Zip;

// Namespace declarations for the root element, which the w: and mc: prefixes in the test bodies
// need.
constexpr char kW[] = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
                      R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")";

// Wraps body in the smallest package these tests need for Word: a stub content-type list and the
// document part.
std::string Docx(const std::string& body) {
  return Zip({{"[Content_Types].xml", "<Types/>"},
              {"word/document.xml", std::string("<w:document ") + kW + "><w:body>" + body + "</w:body></w:document>"}});
}

// One paragraph with a single run. The text goes in unescaped, so it must not hold markup
// characters.
std::string P(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// Slide parts are numbered by their place in slide_texts, while order sets the sequence in which
// the presentation lists them. Keeping the two apart lets a test tell presentation order from file
// order.
std::string Pptx(const std::vector<std::string>& slide_texts, const std::vector<int>& order) {
  constexpr char kRel[] = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  std::string ids;
  std::string rels = "<Relationships>";
  for (int n : order) {
    // Slide ids start at 256, the lowest the format allows, so slide n gets 255 + n. The r:id is
    // what leads to the slide part.
    ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 255 + n, n);
    rels += fmt::format(R"(<Relationship Id="rId{}" Target="slides/slide{}.xml"/>)", n, n);
  }
  rels += "</Relationships>";
  std::vector<ziparchive::testkit::File> files = {
      {"ppt/presentation.xml",
       std::string(R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )") + kRel +
           "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels", rels}};
  for (size_t i = 0; i < slide_texts.size(); ++i) {
    // Parts are named from 1 to match the targets written above, so each number in order must lie
    // between 1 and the number of texts.
    files.push_back({fmt::format("ppt/slides/slide{}.xml", i + 1), R"(<p:sld xmlns:p="p" xmlns:a="a"><a:p><a:r><a:t>)" +
                                                                       slide_texts[i] + "</a:t></a:r></a:p></p:sld>"});
  }
  return Zip(files);
}

// A workbook of two sheets, the second hidden and with quotes in its name. One relationship target
// is relative and the other starts from the package root, so both forms are resolved. Style 1 is a
// percentage with two decimals and style 2 a custom date. Shared string 1 is split into two runs
// that must join as "a, b".
std::string Xlsx(const std::string& sheet1, const std::string& sheet2) {
  return Zip({{"xl/workbook.xml",
               R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
               R"(<sheet name="Totals" sheetId="1" r:id="rId1"/><sheet name="Old &quot;data&quot;" sheetId="2" )"
               R"(state="hidden" r:id="rId2"/></sheets></workbook>)"},
              {"xl/_rels/workbook.xml.rels",
               R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
               R"(<Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/></Relationships>)"},
              {"xl/sharedStrings.xml", "<sst><si><t>Name</t></si><si><r><t>a, </t></r><r><t>b</t></r></si></sst>"},
              {"xl/styles.xml",
               R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/></numFmts>)"
               R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="10"/><xf numFmtId="164"/></cellXfs></styleSheet>)"},
              {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet1 + "</sheetData></worksheet>"},
              {"xl/worksheets/sheet2.xml", "<worksheet><sheetData>" + sheet2 + "</sheetData></worksheet>"}});
}

// Folds a result into one string that shows which way it went: "text: " before a text, the bare
// reason for an Unreadable, "error: " before any other failure. A mismatch then prints what really
// came back.
std::string Reason(const base::Result<std::string>& r) {
  if (r) return "text: " + *r;
  auto u = UnreadableOf(r.error());
  return u ? u->Reason : "error: " + r.error().Message();
}

struct Case {
  std::string name;
  std::string ext;
  std::string bytes;
  // When text is true, the comparison adds "text: " in front of this.
  std::string want;  // the text, or the reason
  bool text = true;
};

TEST(FileText, ReadsEachKindOrSaysWhyNot) {
  // Two rows of two cells, expected as "a | b" and "c | d".
  const std::string table = "<w:tbl><w:tr><w:tc>" + P("a") + "</w:tc><w:tc>" + P("b") + "</w:tc></w:tr><w:tr><w:tc>" +
                            P("c") + "</w:tc><w:tc>" + P("d") + "</w:tc></w:tr></w:tbl>";
  const std::vector<Case> cases = {
      {"utf8 kept as it is", "md", "# Title\r\nbody", "# Title\r\nbody"},
      {"utf8 mark dropped", "txt", "\xEF\xBB\xBFhello", "hello"},
      {"utf16le mark, odd byte ignored, zero bytes inside", "txt", std::string("\xFF\xFEh\0i\0\x3D\xD8\x00\xDEx", 11),
       "hi\xF0\x9F\x98\x80"},
      {"utf16be mark, unpaired surrogate", "csv", std::string("\xFE\xFF\0a\xD8\x00\0b", 8),
       "a\xEF\xBF\xBD"
       "b"},
      {"zero byte", "txt", std::string("ab\0c", 4), "it does not hold text", false},
      {"utf8 mark and a zero byte", "txt",
       std::string("\xEF\xBB\xBF"
                   "a\0",
                   5),
       "it does not hold text", false},
      {"windows-1252 fallback", "txt", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"only white space", "json", " \n\t ", "there is no text in it", false},
      {"rtf paragraphs and a skipped font table", "rtf", R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}one\par two})",
       "one\ntwo"},
      {"rtf code page 1251", "rtf", R"({\rtf1\ansi\ansicpg1251 \'c0})", "\xD0\x90"},
      {"rtf unicode with fallback dropped", "rtf", R"({\rtf1 \u8212\'97x\u-3913?})", "\xE2\x80\x94x\xEF\x82\xB7"},
      {"rtf surrogate pair", "rtf", R"({\rtf1\uc0 \u-10179\u-8704 })", "\xF0\x9F\x98\x80"},
      {"rtf starred group and symbols", "rtf", R"({\rtf1{\*\generator x}a\_b\~c\{\}\\})", "a-b c{}\\"},
      {"rtf table row", "rtf", R"({\rtf1 a\cell b\cell\row})", "a | b"},
      {"rtf bin skips bytes", "rtf", "{\\rtf1 x\\bin3 abcy}", "xy"},
      {"not rtf", "rtf", "hello", "it is not a rich text document", false},
      {"docx runs, breaks and empty paragraphs", "docx",
       Docx("<w:p><w:r><w:t>hel</w:t></w:r><w:r><w:t>lo</w:t><w:tab/><w:t>x</w:t></w:r></w:p><w:p/><w:p/><w:p/>" +
            P("end")),
       "hello\tx\n\nend"},
      {"docx table", "docx", Docx(table), "a | b\nc | d"},
      {"docx fallback, move-from and field code left out", "docx",
       Docx("<w:p><mc:AlternateContent><mc:Choice><w:r><w:t>new</w:t></w:r></mc:Choice><mc:Fallback><w:r><w:t>old"
            "</w:t></w:r></mc:Fallback></mc:AlternateContent><w:moveFrom><w:r><w:t>moved</w:t></w:r></w:moveFrom>"
            "<w:r><w:instrText>PAGE</w:instrText><w:delText>gone</w:delText></w:r></w:p>"),
       "new"},
      {"docx that is no zip", "docx", "PK but not", "it is not a Word document", false},
      {"docx without its document part", "docx", Zip({{"word/other.xml", "<x/>"}}), "it is not a Word document", false},
      {"docx damaged xml", "docx", Zip({{"word/document.xml", "<w:document><w:body>"}}), "the file is damaged", false},
      {"docx older format", "docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12),
       "it is protected with a password, or saved in the older format (.doc, .xls, .ppt), which cannot be read", false},
      {"pptx in presentation order", "pptx", Pptx({"one", "two", "three"}, {3, 1, 2}),
       "Slide 1:\nthree\n\nSlide 2:\none\n\nSlide 3:\ntwo"},
      {"pptx slide outside the package", "pptx",
       Zip({{"ppt/presentation.xml",
             R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst>)"
             "</p:presentation>"},
            {"ppt/_rels/presentation.xml.rels",
             R"(<Relationships><Relationship Id="rId1" Target="../../etc/passwd"/></Relationships>)"}}),
       "the file is damaged", false},
      {"pptx slide relationship missing", "pptx",
       Zip({{"ppt/presentation.xml",
             R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rId9"/></p:sldIdLst>)"
             "</p:presentation>"},
            {"ppt/_rels/presentation.xml.rels", "<Relationships/>"}}),
       "the file is damaged", false},
      {"xlsx sheets as csv", "xlsx",
       Xlsx(R"(<row r="3"><c r="A3" t="s"><v>0</v></c><c r="B3" t="s"><v>1</v></c><c r="C3" s="1"><v>0.25</v></c>)"
            R"(<c r="D3" s="2"><v>45000</v></c><c r="E3"/></row><row r="4"><c r="B4" t="b"><v>1</v></c>)"
            R"(<c r="C4" t="inlineStr"><is><t> lead</t></is></c></row><row r="9"/>)",
            R"(<row r="1"><c r="A1"><v>7</v></c></row>)"),
       "Sheets: Totals, Old \"data\". Each follows as CSV.\n\nSheet \"Totals\":\n\n\nName,\"a, b\",25.00%,2023-03-15\n"
       ",TRUE,\" lead\"\n\nSheet \"Old \\\"data\\\"\" (hidden):\n7"},
      {"xlsx with no sheets", "xlsx",
       Zip({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}}),
       "it has no sheets", false},
      {"xlsx declared past the unpack limit", "xlsx", ziparchive::testkit::Declare(Xlsx("", ""), 0x40000000u),
       "it unpacks to more than 1024 MB, which is more than can be read", false},
  };
  // The case name is printed on failure, since the table shares one assertion.
  for (const Case& c : cases) {
    auto got = Text(c.ext, c.bytes);
    if (c.text) {
      EXPECT_EQ(Reason(got), "text: " + c.want) << c.name;
    } else {
      EXPECT_EQ(Reason(got), c.want) << c.name;
    }
  }
}

// An unknown extension is a caller's mistake and not a fault in the file, so the error must carry
// no Unreadable.
TEST(FileText, ExtensionsAreMatchedExactly) {
  // Upper case and a leading dot both fail, so callers have to normalise the extension first.
  for (std::string ext : {"pdf", "DOCX", ".txt"}) {
    auto got = Text(ext, "hello");
    // Stops here if a text came back, because the next checks read got.error().
    ASSERT_FALSE(got);
    EXPECT_FALSE(UnreadableOf(got.error())) << ext;
    EXPECT_EQ(got.error().Message(), "KUV does not read a " + ext + " file itself");
  }
  EXPECT_TRUE(Reads("xml"));
  EXPECT_FALSE(Reads("pdf"));
  EXPECT_TRUE(Document("rtf"));
  EXPECT_FALSE(Document("md"));
}

// The declared size alone would pass, so this shows that the limit also holds for the bytes really
// unpacked.
TEST(FileText, ADocumentPartThatUnpacksPastTheBudgetIsRefused) {
  // A megabyte of archive whose document part, declared as 100 bytes,
  // unpacks to a gigabyte and more of markup.
  const std::string bomb = ziparchive::testkit::Bomb(
      "word/document.xml", std::string("<w:document ") + kW + "><w:body>", (1ull << 30) + (1 << 20), 100);
  // Confirms that the archive itself is small, so the refusal can only come from what it unpacks
  // to.
  ASSERT_LT(bomb.size(), 4u << 20);
  EXPECT_EQ(Reason(Text("docx", bomb)), "it unpacks to more than 1024 MB, which is more than can be read");
}

// Builds the large markup below; the size is reserved up front so the string does not keep growing
// by copying.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A Word document whose text lies `depth` elements deep: document, body,
// paragraphs, and the paragraph, run and text around it.
std::string Nested(size_t depth) { return Docx(Repeat("<w:p>", depth - 5) + P("deep") + Repeat("</w:p>", depth - 5)); }

// The sheets carry no relationship ids, so each is reported without cells and the number of sheets
// is all that is tested.
std::string Workbook(size_t sheets) {
  return Zip(
      {{"xl/workbook.xml", "<workbook><sheets>" + Repeat("<sheet name=\"s\"/>", sheets) + "</sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels", "<Relationships/>"}});
}

// Each limit on nesting, elements, tag size and sheets is tried with input that is cheap to send
// but costly to parse. Depth and sheets are tested on both sides of the limit, so a change of one
// step in either direction is noticed.
TEST(FileText, MarkupThatWouldCostFarMoreThanItsTextIsRefused) {
  // 2,000,000 nested elements deflate to about 32 KiB.
  const std::string flood = Docx(Repeat("<w:p>", 2000000) + Repeat("</w:p>", 2000000));
  // Shows that the flood is tiny when compressed, so a check on the size of the input could not
  // have caught it.
  ASSERT_LT(flood.size(), 40u << 10);
  // A workbook of one sheet (four elements) whose styles part holds `n`
  // elements besides its own.
  auto styled = [](size_t n) {
    // Elements are counted across the parts of a package: four outside the styles part, styleSheet
    // itself, then n. With n at kElementLimit - 4 the total is kElementLimit + 1, one more than is
    // allowed.
    return Zip({{"xl/workbook.xml", R"(<workbook><sheets><sheet name="s"/></sheets></workbook>)"},
                {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                {"xl/styles.xml", "<styleSheet>" + Repeat("<a/>", n) + "</styleSheet>"}});
  };
  // One start tag with an attribute of 40 MiB. It has few elements and little depth, so only a
  // limit on the tag itself can refuse it.
  const std::string huge_tag = Docx("<w:p w:x=\"" + std::string(40u << 20, 'a') + "\">" + P("x") + "</w:p>");
  // An empty want together with text set to true means that success is enough. The workbook of
  // 65,536 sheets uses it, as its full text is too long to spell out.
  const std::vector<Case> cases = {
      {"the deepest nesting read", "docx", Nested(kDepthLimit), "deep"},
      {"one level deeper", "docx", Nested(kDepthLimit + 1), "the file is damaged", false},
      {"two million nested elements", "docx", flood, "the file is damaged", false},
      {"more elements than the reader takes", "xlsx", styled(kElementLimit - 4), "the file is damaged", false},
      {"a tag of a megabyte", "docx", Docx("<w:p w:x=\"" + std::string(1u << 20, 'a') + "\">" + P("x") + "</w:p>"),
       "x"},
      {"a tag of forty megabytes", "docx", huge_tag, "the file is damaged", false},
      {"the most sheets kept", "xlsx", Workbook(65536), ""},
      {"one sheet more", "xlsx", Workbook(65537), "the file is damaged", false},
  };
  for (const Case& c : cases) {
    // Each result is a full text or a refusal; a refusal here must be the general damage reason,
    // not a crash or a size message.
    auto got = Text(c.ext, c.bytes);
    // The start is enough to tell the answers apart, and some texts are long.
    const std::string seen = Reason(got).substr(0, 200);
    // Only the case without an expected text takes this branch; the others compare the shortened
    // answer.
    if (c.text && c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << seen;
    } else {
      EXPECT_EQ(seen, c.text ? "text: " + c.want : c.want) << c.name;
    }
  }
}

// The input is well past the ceiling and made of equal lines, so the place of the cut can be
// worked out from the length alone.
TEST(FileText, TextPastTheCeilingIsCutAfterALineFeedWithANote) {
  std::string big;
  big.reserve(61u << 20);
  // 100 bytes with the line feed. 52428800 is a multiple of 100, so the ceiling falls exactly at
  // the end of a line.
  const std::string line = std::string(99, 'x') + "\n";
  while (big.size() < (60u << 20)) big += line;
  auto got = Text("txt", big);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string note =
      "\n\n[The file goes on past this point, but at most 50 MB of one file's text is kept, so the rest cannot be "
      "read.]";
  // Must hold before the subtraction below, which would wrap if the text were shorter than the
  // note.
  ASSERT_TRUE(got->ends_with(note));
  const size_t kept = got->size() - note.size();
  EXPECT_LE(kept, 52428800u);
  // Less than one line may be lost to the cut, which shows that it was made at the last line feed
  // before the ceiling and not at an earlier one.
  EXPECT_GT(kept, 52428800u - 100);
  EXPECT_EQ(kept % 100, 99u);  // whole lines, the last line feed trimmed
}

// Covers the whole text, the hard cut at the limit, a line feed late enough to use, one too early,
// and characters longer than a byte.
TEST(FileText, FirstPartCutsAfterALineFeedPastEightyThousandCharacters) {
  // Exactly at the limit, so it must still be reported as whole; one character more gives a cut.
  const std::string whole(100000, 'a');
  EXPECT_EQ(FirstPart(whole), std::make_pair(whole, true));
  const std::string over(100001, 'a');
  EXPECT_EQ(FirstPart(over), std::make_pair(std::string(100000, 'a'), false));
  // The line feed is character 90,000, past the first 80,000, so the text ends right after it and
  // the b's are left out.
  std::string with_line = std::string(89999, 'a') + "\n" + std::string(20000, 'b');
  EXPECT_EQ(FirstPart(with_line), std::make_pair(std::string(89999, 'a') + "\n", false));
  // The only line feed lies near the start, where cutting would waste most of the allowance, so
  // the cut falls at 100,000 characters.
  std::string early_line = std::string(100, 'a') + "\n" + std::string(120000, 'b');
  EXPECT_EQ(FirstPart(early_line).first.size(), 100000u);
  std::string accents;
  // Each character takes two bytes, so 100,000 of them make the 200,000 bytes expected below.
  for (int i = 0; i < 100001; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(FirstPart(accents).first.size(), 200000u);  // characters, not bytes
}

}  // namespace
}  // namespace kuv::filetext
