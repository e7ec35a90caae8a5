/*
 * Checks the rules for handles, e-mail addresses and file types by running tables of inputs
 * through the functions and comparing whole results. Each loop uses EXPECT_EQ and prints the
 * input, so one failing row is named and the rest still run.
 */
#include "model/names.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::model {
namespace {

TEST(Slugify, MakesHandlesFromNames) {
  // One run gives one dash however many characters it holds: in the row ending in "№5" the space
  // and the sign together become a single "-".
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"Hello  World", "hello-world"},
      {"--Sales--Team--", "sales-team"},
      {"!!!", ""},
      {"", ""},
      {"   ", ""},
      {"Q3 / 2026 plan", "q3-2026-plan"},
      {"Café Crème", "café-crème"},
      {"ÉCOLE", "école"},
      {"Приём заказов", "приём-заказов"},
      {"Отчёт №5", "отчёт-5"},
      {"\u0661\u0662\u0663 items", "\u0661\u0662\u0663-items"},  // Arabic-Indic digits
      {"東京 支店", "東京-支店"},
      {"snake_case-name", "snake-case-name"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.want) << c.in;
}

TEST(Slugify, KeepsAtMostOneHundredTwentyBytesOfValidUTF8) {
  EXPECT_EQ(Slugify(std::string(200, 'A')), std::string(120, 'a'));

  // A cut that would fall inside a two-byte letter keeps the text whole.
  std::string name = std::string(119, 'a') + "éé";
  // The text is 123 bytes, and byte 120 is the second half of the first "é", so the cut steps back
  // to 119 and drops both accented letters.
  std::string got = Slugify(name);
  EXPECT_EQ(got, std::string(119, 'a'));
  EXPECT_TRUE(base::ValidUTF8(got));

  // A cut right after a separator drops the trailing dash.
  EXPECT_EQ(Slugify(std::string(119, 'b') + " cdef"), std::string(119, 'b'));
}

TEST(ValidEmail, AcceptsOnlyPlausibleAddresses) {
  // The first at sign is the one that counts, so a second one may follow it. Outer white space is
  // trimmed before the check, which is why a line feed passes at the end but fails inside.
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"ana@example.com", true},
      {"  ana@example.com \n", true},
      {"a@b.c", true},
      {"first@second@host.org", true},
      {"@example.com", false},
      {"ana@", false},
      {"ana", false},
      {"ana@localhost", false},
      {"ana@exa mple.com", false},
      {"ana smith@example.com", false},
      {"ana@example.com\nbcc@x.org", false},
      {"ana\t@example.com", false},
      {"ana.smith@host", false},  // the "." must follow the at sign
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.in), c.want) << '"' << c.in << '"';
}

TEST(FileTypeOf, ReadsTheExtensionOfTheLastPathPart) {
  // Only a dot after the last slash or backslash counts, so "docs.v2/README" has no type. A
  // leading dot does count, giving "bashrc". Sixteen letters are the longest accepted extension;
  // the row with seventeen gives empty text.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"photo.JPEG", "jpg"},
      {"photo.jpeg", "jpg"},
      {"scan.Png", "png"},
      {"archive.tar.gz", "gz"},
      {"C:\\Users\\ana\\report.PDF", "pdf"},
      {"docs.v2/README", ""},
      {"folder.d\\Makefile", ""},
      {"noext", ""},
      {"trailing.", ""},
      {"name. csv ", "csv"},
      {"weird.tx-t", ""},
      {"data.mp3", "mp3"},
      {"long.abcdefghijklmnop", "abcdefghijklmnop"},
      {"long.abcdefghijklmnopq", ""},
      {"unicode.caf\u00e9", ""},
      {".bashrc", "bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTypeOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kuv::model
