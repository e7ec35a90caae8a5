/*
 * Pins the exact output of the HTML helpers with small fixed inputs. The table tests run every row
 * through one function and print the input of a row that fails, so a row can be added without
 * touching the loop. The other tests call the smaller helpers directly, since their edge cases are
 * hard to see through a whole body.
 */
#include "mail/html.h"

#include <gtest/gtest.h>

namespace kuv::mail::html {
namespace {

// A custom tag alone does not count, yet the same tag after a doctype does. A tag inside a comment
// is not seen, and an end tag is enough.
TEST(IsHTML, KnownTagsAndDoctypesOnly) {
  struct Case {
    const char* body;
    bool html;
  } cases[] = {
      {"Hello <b>there</b>", true},
      {"<!DOCTYPE html>", true},
      {"<!doctype html><x-thing>hi</x-thing>", true},
      {"if a < b and c > d then", false},
      {"<x-thing>hi</x-thing> <madeup/>", false},
      {"<!-- <b>commented</b> -->", false},
      {"plain text", false},
      {"<BR>", true},
      {"</p>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHTML(c.body), c.html) << c.body;
}

// Block ends give an empty line and br a single break. A hidden div hides its nested div too,
// while a hidden img has no end tag and so must not swallow "seen".
TEST(ReadHTML, MakesReadableText) {
  struct Case {
    const char* html;
    bool links;
    const char* text;
  } cases[] = {
      {"<p>one</p><p>two</p>", false, "one\n\ntwo"},
      {"one<br>two<br/>three", false, "one\ntwo\nthree"},
      {"<ul><li>a</li><li>b</li></ul>", false, "a\n\nb"},
      {"<table><tr><td>a</td> <td>b</td></tr><tr><td>c</td></tr></table>", false, "a b\n\nc"},
      {"<div STYLE=\"Display : None\">gone<div>also gone</div></div>after", false, "after"},
      {"<img style=\"display:none\">seen", false, "seen"},
      {"<html><head><title>T</title><style>p{}</style></head><body>x<script>y()</script>"
       "<style>.z{}</style>z</body></html>",
       false, "xz"},
      {"see <a href=\"https://kuv.test/doc\">the doc</a>", true, "see the doc (https://kuv.test/doc)"},
      {"<a href=\"https://kuv.test/\">https://kuv.test</a>", true, "https://kuv.test"},
      {"<a href=\"mailto:ada@x.test?subject=hi\">write</a>", true, "write (ada@x.test)"},
      {"<a href=\"/relative\">here</a>", true, "here"},
      {"see <a href=\"https://kuv.test/doc\">the doc</a>", false, "see the doc"},
      {"  a \t\u00a0 b  \n \n\n\n c ", false, "a b\n\nc"},
      {"&lt;tag&gt; &amp;amp; &#x41;&#66; &nbsp;x &euro;&copy", false, "<tag> &amp; AB x \u20ac\u00a9"},
      {"<textarea>&lt;kept&gt; <b>raw</b></textarea>", false, "<kept> <b>raw</b>"},
      {"<p title='a > b'>q</p>", false, "q"},
      {"cut off <b", false, "cut off"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadHTML(c.html, c.links), c.text) << c.html;
}

TEST(Unescape, LegacyNamesInAttributesStayBeforeALetter) {
  EXPECT_EQ(Unescape("a?x=1&copy=2", true), "a?x=1&copy=2");
  // In running text the same reference resolves even without its semicolon, so only the flag
  // differs from the line above.
  EXPECT_EQ(Unescape("a?x=1&copy=2", false), "a?x=1\u00a9=2");
  // 128 reads as the Windows-1252 byte for the euro sign; zero and a lone surrogate become U+FFFD.
  EXPECT_EQ(Unescape("&#128;&#0;&#xD800;", false), "\u20ac\ufffd\ufffd");
}

TEST(Tidy, CollapsesBlanksAndEmptyLines) {
  EXPECT_EQ(Tidy("  a  b \n\t\n \n\nc\n"), "a b\n\nc");
  EXPECT_EQ(Tidy("a\n\nb"), "a\n\nb");
  EXPECT_EQ(Tidy("\u00a0\u00a0"), "");
}

TEST(LinkTarget, ShownOnlyWhenTheWordsLackIt) {
  EXPECT_EQ(LinkTarget(" https://a.test/x ", "read"), "https://a.test/x");
  // The final slash is left out of the comparison, so the words already show the target.
  EXPECT_EQ(LinkTarget("https://a.test/", "at https://a.test"), "");
  EXPECT_EQ(LinkTarget("HTTPS://a.test/", "https://a.test"), "HTTPS://a.test/") << "case matters in the test";
  EXPECT_EQ(LinkTarget("MAILTO:ada@x.test", "Ada"), "ada@x.test");
  EXPECT_EQ(LinkTarget("#top", "top"), "");
  EXPECT_EQ(LinkTarget("javascript:alert(1)", "x"), "");
}

}  // namespace
}  // namespace kuv::mail::html
