// Skill packages read from archives the tests write, the hostile ones
// included; the sections of Markdown and other text; versions built from
// edits.
#include "skillpkg/skillpkg.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "ziparchive/zipwriter.h"

namespace kuv::skillpkg {
namespace {

using ziparchive::testkit::File;
using ziparchive::testkit::Zip;

// These tests hand each function small inputs made in memory and compare what comes back. Archives
// are built with Zip and passed to Read, whose packages also serve as the base files for Assemble
// and Rewrite. Refusals are compared word for word through Reason, so a changed message fails here
// as surely as a changed rule. The size cases sit on a limit or one step past it, which pins down
// which side the limit belongs to.
const std::string kSkill =
    "---\nname: tidy-notes\ndescription: Tidy meeting notes into actions.\n---\n\n# Tidy notes\n";

// The fallback text keeps a plain error from passing as a refusal: it matches no expected reason,
// and the failure output shows the underlying message.
std::string Reason(const base::Error& err) {
  auto r = RejectionOf(err);
  return r ? r->Reason : "not a rejection: " + err.Message();
}

// An archive that gets through yields "accepted", which equals no expected reason, so a case that
// stops being refused fails with a readable mismatch.
std::string ReadReason(const std::string& archive) {
  auto pkg = Read(archive);
  return pkg ? "accepted" : Reason(pkg.error());
}

// The body under the frontmatter is fixed, so cases built this way differ in their YAML alone. The
// text passed in needs no line break at its end, since one is added before the closing line.
std::string SkillWith(const std::string& front) { return "---\n" + front + "\n---\n# T\n"; }

// Each archive is refused with one exact reason. Where an input breaks several rules, the expected
// reason also fixes which check comes first.
TEST(Read, RefusesHostileAndMalformedArchives) {
  struct Case {
    std::string name;
    std::string archive;
    std::string reason;
  };
  // One byte over kMaxFile, 16 * 1048576 + 1 = 16777217. Two cases share it, once as zipped and
  // once with the declared size changed, and both must give the same reason.
  const std::string big(16 * kMiB + 1, ' ');
  // The archive over 20 MiB is no zip either, so its reason shows that size is checked first. In
  // the 64 MiB case four files of 16 MiB are each allowed and add up to exactly 64 MiB; the bytes
  // of SKILL.md tip the sum over. An unquoted 42 is a number in YAML and does not count as a name.
  // The 65 and 1025 character values are one past their limits. The archive with "no files" does
  // have entries, but a __MACOSX entry and a folder entry do not count as files.
  const std::vector<Case> cases = {
      {"empty", "", "that file is empty"},
      {"over 20 MiB", std::string(kMaxArchive + 1, 'x'), "a skill package may be up to 20 MB, and that one is larger"},
      {"not a zip", "plain text", "that file is not a zip archive"},
      {"no files", Zip({{"__MACOSX/._SKILL.md", "x"}, {"notes/", ""}}), "that archive holds no files"},
      {"parent folder", Zip({{"SKILL.md", kSkill}, {"../escape.sh", "x"}}), "../escape.sh points outside the package"},
      {"double slash", Zip({{"SKILL.md", kSkill}, {"a//b.md", "x"}}), "a//b.md points outside the package"},
      {"absolute", Zip({{"SKILL.md", kSkill}, {"/etc/passwd", "x"}}),
       "/etc/passwd is an absolute path, and a package may only contain its own files"},
      {"drive letter", Zip({{"SKILL.md", kSkill}, {"C:/x.txt", "x"}}),
       "C:/x.txt is an absolute path, and a package may only contain its own files"},
      {"backslash", Zip({{"SKILL.md", kSkill}, {"a\\..\\b.txt", "x"}}),
       "a\\..\\b.txt is not a valid path inside a package"},
      {"link", Zip({{"SKILL.md", kSkill}, {"references/key", "/root/.ssh/id_rsa", true}}),
       "references/key is a symbolic link, and a package may only contain real files"},
      {"wrong folder", Zip({{"notes/SKILL.md", kSkill}}),
       "the skill is named \"tidy-notes\" in SKILL.md and its directory is called \"notes\"; the two must match"},
      {"file beside the folder", Zip({{"tidy-notes/SKILL.md", kSkill}, {"README.md", "x"}}),
       "README.md is outside the skill's own directory"},
      {"second skill file in other case",
       Zip({{"tidy-notes/SKILL.md", kSkill}, {"tidy-notes/references/skill.md", ""}}),
       "SKILL.md must be called exactly \"SKILL.md\", and that package has \"skill.md\""},
      {"skill file below the top", Zip({{"tidy-notes/references/SKILL.md", kSkill}}),
       "tidy-notes/references/SKILL.md is not at the top of the package"},
      {"two skills", Zip({{"a/SKILL.md", kSkill}, {"b/SKILL.md", kSkill}}),
       "that archive holds more than one skill; import them one at a time"},
      {"no skill file", Zip({{"notes.md", "x"}}), "that archive has no SKILL.md, so it is not a skill package"},
      {"file over 16 MiB", Zip({{"SKILL.md", kSkill}, {"assets/big.txt", big}}),
       "assets/big.txt is larger than the 16 MB a single file may be"},
      {"header understating the size",
       ziparchive::testkit::Declare(Zip({{"SKILL.md", kSkill}, {"assets/big.txt", big}}), 10),
       "assets/big.txt is larger than the 16 MB a single file may be"},
      {"expanding past 64 MiB",
       Zip({{"SKILL.md", kSkill},
            {"a.txt", std::string(kMaxFile, 'a')},
            {"b.txt", std::string(kMaxFile, 'b')},
            {"c.txt", std::string(kMaxFile, 'c')},
            {"d.txt", std::string(kMaxFile, 'd')}}),
       "that package expands to more than the 64 MB allowed"},
      {"no opening line", Zip({{"SKILL.md", "# Just text\n"}}),
       "SKILL.md must begin with a --- line and its YAML frontmatter"},
      {"never closed", Zip({{"SKILL.md", "---\nname: x\n"}}),
       "the frontmatter in SKILL.md is never closed by a --- line"},
      {"not YAML", Zip({{"SKILL.md", SkillWith("name: [unclosed")}}), "the frontmatter in SKILL.md is not valid YAML"},
      {"not a mapping", Zip({{"SKILL.md", SkillWith("- a\n- b")}}), "the frontmatter in SKILL.md is not valid YAML"},
      {"numeric name", Zip({{"SKILL.md", SkillWith("name: 42\ndescription: d")}}),
       "SKILL.md has no name in its frontmatter"},
      {"capital letter", Zip({{"SKILL.md", SkillWith("name: Tidy\ndescription: d")}}),
       "a skill name may only hold lowercase letters, numbers and hyphens, and \"Tidy\" does not"},
      {"leading hyphen", Zip({{"SKILL.md", SkillWith("name: -tidy\ndescription: d")}}),
       "a skill name may not start or end with a hyphen, and \"-tidy\" does"},
      {"two hyphens", Zip({{"SKILL.md", SkillWith("name: a--b\ndescription: d")}}),
       "a skill name may not hold two hyphens in a row, and \"a--b\" does"},
      {"name too long", Zip({{"SKILL.md", SkillWith("name: " + std::string(65, 'a') + "\ndescription: d")}}),
       "a skill name may be up to 64 characters, and \"" + std::string(65, 'a') + "\" is longer"},
      {"no description", Zip({{"SKILL.md", SkillWith("name: tidy")}}),
       "SKILL.md has no description in its frontmatter, and the description is how a skill is chosen"},
      {"description too long", Zip({{"SKILL.md", SkillWith("name: tidy\ndescription: " + std::string(1025, 'd'))}}),
       "a skill description may be up to 1024 characters, and that one is longer"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case name
  // tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(ReadReason(c.archive), c.reason) << c.name;

  std::vector<File> many = {{"SKILL.md", kSkill}};
  // SKILL.md and 1000 more make 1001 files, one past kMaxFiles. They are empty so that no size
  // limit can be what refuses the archive.
  for (int i = 0; i < 1000; ++i) many.push_back({"assets/" + std::to_string(i), ""});
  EXPECT_EQ(ReadReason(Zip(many)), "a skill package may hold up to 1000 files, and that one holds 1001");
}

// SKILL.md may stand at the top of the archive or inside a single folder that bears the skill's
// name. Both layouts must give the same kind of package, with paths relative to the skill.
TEST(Read, AcceptsBothLayoutsAndReadsEveryFile) {
  // 1 + 1023 = 1024 characters, the longest description accepted; the refusal test uses 1025.
  const std::string accented = "d" + std::string(1023, 'x');
  // The explicit length 5 keeps the NUL byte at the end of the logo content; built from the bare
  // literal, the string would stop before it and hold 4 bytes.
  auto top = Read(Zip({{"SKILL.md", kSkill},
                       {".DS_Store", "junk"},
                       {"scripts/total.py", "print(1)\n"},
                       {"assets/logo.bin", std::string("\x89PNG\0", 5)},
                       {"references/guide.md", "# Guide\n## Edge cases\ntext\n"},
                       {"notes", ""}}));
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->Name, "tidy-notes");
  EXPECT_EQ(top->Description, "Tidy meeting notes into actions.");
  EXPECT_EQ(top->Title, "Tidy notes");
  // Six entries give five files because .DS_Store is dropped. The assertion also guards the
  // indexes below, which rely on files keeping their archive order.
  ASSERT_EQ(top->Files.size(), 5u);
  EXPECT_EQ(top->Files[1].FileType, "script");
  EXPECT_EQ(top->Files[1].MIMEType, "text/x-python");
  const auto& logo = top->Files[2];
  EXPECT_EQ(logo.FileType, "asset");
  // Content that is not text lands in Bytes and leaves Text empty. Assemble and Rewrite depend on
  // this split, as they take a non-empty Bytes to mean a file that is not text.
  EXPECT_EQ(logo.Bytes.size(), 5u);
  EXPECT_TRUE(logo.Text.empty());
  EXPECT_EQ(logo.MIMEType, "application/octet-stream");
  EXPECT_TRUE(logo.Sections.empty());
  EXPECT_EQ(logo.SHA256, crypto::Sha256Hex(std::string("\x89PNG\0", 5)));
  // The two headings give two sections, and the path of the second joins it to the heading above
  // it with " > ".
  ASSERT_EQ(top->Files[3].Sections.size(), 2u);
  EXPECT_EQ(top->Files[3].Sections[1].Path, "Guide > Edge cases");
  EXPECT_EQ(top->Files[4].FileType, "other");
  // This file has neither an extension nor any content, and it still counts as text.
  EXPECT_EQ(top->Files[4].MIMEType, "text/plain; charset=utf-8");

  // This layout also covers a frontmatter closed by "..." instead of "---", and a title under
  // metadata, which is trimmed and wins over the heading "Steps".
  auto folder = Read(Zip({{"tidy-notes/", ""},
                          {"tidy-notes/scripts/total.py", "print(1)\n"},
                          {"tidy-notes/SKILL.md", "---\nname: tidy-notes\ndescription: " + accented +
                                                      "\nmetadata:\n  title: '  Tidy  '\n...\n## Steps\n"},
                          {"__MACOSX/tidy-notes/._SKILL.md", "junk"}}));
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_EQ(folder->Title, "Tidy");
  // The folder prefix is gone from the path, and the script comes first because its entry precedes
  // SKILL.md in the archive.
  EXPECT_EQ(folder->Files[0].Path, "scripts/total.py");

  // The digest depends on the paths and contents only.
  auto again = Read(Zip({{"assets/logo.bin", std::string("\x89PNG\0", 5)},
                         {"notes", ""},
                         {"references/guide.md", "# Guide\n## Edge cases\ntext\n"},
                         {"scripts/total.py", "print(1)\n"},
                         {"SKILL.md", kSkill}}));
  ASSERT_TRUE(again);
  // The second archive has its entries in another order and lacks .DS_Store, so neither entry
  // order nor a skipped entry may reach the digest.
  EXPECT_EQ(again->SHA256, top->SHA256);
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(top->SHA256.size(), 64u);

  // A first heading below level 1 still titles the skill; none leaves it
  // empty; a file of exactly 16 MiB is accepted.
  auto steps = Read(Zip({{"SKILL.md", "---\nname: a\ndescription: d\n---\n## Steps\n"},
                         {"assets/full.txt", std::string(kMaxFile, ' ')}}));
  ASSERT_TRUE(steps) << steps.error().Message();
  EXPECT_EQ(steps->Title, "Steps");
  // The opening line here has a space after its dashes, which must not stop it from being
  // recognised.
  auto untitled = Read(Zip({{"SKILL.md", "--- \nname: a\ndescription: d\n---\nno heading\n"}}));
  ASSERT_TRUE(untitled) << untitled.error().Message();
  EXPECT_EQ(untitled->Title, "");
}

// Text without frontmatter comes back unchanged. A byte order mark before the opening line does
// not hide the frontmatter, lines of spaces count as blank, and the line break at the end of the
// body is kept.
TEST(Body, DropsTheFrontmatterAndTheBlankLinesUnderIt) {
  EXPECT_EQ(Body("# Plain\ntext"), "# Plain\ntext");
  EXPECT_EQ(Body("\xEF\xBB\xBF---\nname: a\n---\n\n  \n# Head\nbody\n"), "# Head\nbody\n");
  EXPECT_EQ(Body("---\nname: a\n---\n\n"), "");
}

// Sets only the path and the text, as Describe is not involved; the sections must follow from
// these two, with the path telling Markdown from other text.
std::vector<model::PackageSection> Cut(const std::string& path, const std::string& text) {
  model::PackageFile f;
  f.Path = path;
  f.Text = text;
  return Sections(f);
}

// Covers which lines count as Markdown headings, how nested headings form a path, and which lines
// a section spans.
TEST(Sections, FollowHeadingsOutsideFencesAndIndentation) {
  const std::string md =
      "---\n# a yaml comment\n---\n"
      "# A #\r\n"
      "## B\n"
      "```\n# not a heading\n````\n"
      "    # indented\n"
      "\t# tabbed\n"
      "# C#\n"
      "### D\n"
      "```js `x`\n# heading after a false fence\n"
      "#\n"
      "#######  seven\n";
  const auto s = Cut("README.md", md);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& x : s) got.emplace_back(x.Heading, x.Path);
  // The first pair is the text before any heading. "# A #" loses its closing mark, while "C#"
  // keeps its own because no space precedes it. C has the same level as A and so replaces the
  // whole path "A > B"; D hangs directly under C although level 2 is skipped. The bare # is a
  // heading with no text, and its path is empty.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"", ""},
      {"a yaml comment", "a yaml comment"},
      {"A", "A"},
      {"B", "A > B"},
      {"C", "C"},
      {"D", "C > D"},
      {"heading after a false fence", "heading after a false fence"},
      {"", ""}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s[0].LineStart, 1);
  EXPECT_EQ(s[0].LineEnd, 1);
  // The carriage return is dropped from the heading but stays in the body, which keeps the text as
  // it stood in the file.
  EXPECT_EQ(s[2].Body, "# A #\r");
  EXPECT_EQ(s[3].LineStart, 5);
  EXPECT_EQ(s[3].LineEnd, 10);
  // The line with seven # signs is plain text under the empty heading. The body ends without the
  // file's last line break.
  EXPECT_EQ(s.back().Body, "#\n#######  seven");
  EXPECT_EQ(s[3].SHA256, crypto::Sha256Hex(s[3].Body));

  EXPECT_TRUE(Cut("blank.md", "\n \n\n").empty());
  // Blank lines alone give no section in Markdown but one in other text.
  ASSERT_EQ(Cut("blank.txt", "\n \n\n").size(), 1u);
  // Outside Markdown there are no headings to build a path from, so the section takes the file's
  // own path.
  EXPECT_EQ(Cut("run.py", "x = 1\n")[0].Path, "run.py");
}

TEST(Sections, CutLongBlocksOnlyAtBlankLinesOutsideFences) {
  const std::string line(99, 'x');  // 100 bytes with its line break
  // A block of 8000 bytes with no blank line in it stays whole.
  ASSERT_EQ(Cut("a.txt", std::string(8000, 'x')).size(), 1u);

  std::string long_text;
  for (int i = 0; i < 85; ++i) long_text += line + "\n";
  long_text += "\n";
  for (int i = 0; i < 3; ++i) long_text += line + "\n";
  const auto pieces = Cut("a.txt", long_text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].LineEnd, 85);
  EXPECT_EQ(pieces[1].LineStart, 87);
  EXPECT_EQ(pieces[1].LineEnd, 89);

  std::string fenced = "```\n";
  // The same 8500 bytes are followed by a blank line, but the fence is still open there, so no cut
  // is made. The file is a .txt, which shows that fences count outside Markdown too.
  for (int i = 0; i < 85; ++i) fenced += line + "\n";
  fenced += "\n" + line + "\n```\n";
  EXPECT_EQ(Cut("a.txt", fenced).size(), 1u);
}

std::vector<model::PackageFile> Files(const model::SkillPackage& pkg) { return pkg.Files; }

// Starts with a new skill, then edits a stored one, then goes through the refusals.
TEST(Versions, AssembleWritesTheSkillFileAndRefusesBadChanges) {
  auto made = Assemble("tidy-notes", {}, "  Tidy notes.  ", "# Tidy\nSteps.", {}, {});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Changed, std::vector<std::string>{"SKILL.md"});
  ASSERT_EQ(made->Package.Files.size(), 1u);
  // The description is trimmed, a blank line separates the frontmatter from the body, and the body
  // gains the line break it lacked.
  EXPECT_EQ(made->Package.Files[0].Text, "---\nname: tidy-notes\ndescription: Tidy notes.\n---\n\n# Tidy\nSteps.\n");
  EXPECT_EQ(made->Package.Title, "Tidy");

  // An edit keeps every other key in its place and the body when the
  // instructions are blank.
  auto base = Read(Zip({{"SKILL.md",
                         "---\nname: tidy-notes\nmetadata:\n  title: Tidy\ndescription: old\nversion: '2'\n"
                         "---\n# Tidy\nBody.\n"},
                        {"references/a.md", "# A\n"}}));
  ASSERT_TRUE(base) << base.error().Message();
  // The description "true" would read back as a boolean if it were written without quotes. The
  // instructions are only spaces, which must count as none given.
  auto edited =
      Assemble("tidy-notes", Files(*base), "true", "   ", {{"scripts/run.sh", "echo\n"}}, {"references/a.md"});
  ASSERT_TRUE(edited) << edited.error().Message();
  // Removed paths are reported along with written ones. In byte order capitals precede lowercase
  // letters, so SKILL.md leads.
  EXPECT_EQ(edited->Changed, (std::vector<std::string>{"SKILL.md", "references/a.md", "scripts/run.sh"}));
  // Keys keep their order, and the quoted '2' is still a string afterwards, though now in double
  // quotes.
  EXPECT_EQ(edited->Package.Files[0].Text,
            "---\nname: tidy-notes\nmetadata:\n  title: Tidy\ndescription: \"true\"\nversion: \"2\"\n---\n\n# Tidy\n"
            "Body.\n");
  // With references/a.md removed, the script moves up to second place in the sorted files.
  EXPECT_EQ(edited->Package.Files[1].Path, "scripts/run.sh");

  // The result is stored in the case itself, so the calls to Assemble run while the list is being
  // built.
  struct Case {
    std::string name;
    base::Result<Built> got;
    std::string reason;
  };
  // b[0] is SKILL.md and b[1] is references/a.md. The last case passes b[1] alone, a base that is
  // not empty and yet has no skill file.
  const auto b = Files(*base);
  const std::vector<Case> cases = {
      {"new without description", Assemble("x", {}, " ", "# X", {}, {}),
       "a new skill needs a description: what it is for, and when to use it"},
      {"new without instructions", Assemble("x", {}, "d", " \n", {}, {}), "a new skill needs its instructions"},
      {"new with removals", Assemble("x", {}, "d", "# X", {}, {"a"}), "a new skill has nothing to remove"},
      {"frontmatter in instructions", Assemble("tidy-notes", b, "", "---\nname: y\n...\n# X", {}, {}),
       "the instructions are the Markdown under the frontmatter; leave the --- block out, the description is written "
       "from its own field"},
      {"second skill file", Assemble("tidy-notes", b, "", "", {{"references/Skill.MD", "x"}}, {}),
       "SKILL.md is not written as a file: the instructions are"},
      {"written twice", Assemble("tidy-notes", b, "", "", {{"a.md", "x"}, {"a.md", "y"}}, {}), "a.md is written twice"},
      {"not text", Assemble("tidy-notes", b, "", "", {{"a.bin", std::string("\0", 1)}}, {}),
       "a.bin holds bytes that are not text"},
      {"escaping path", Assemble("tidy-notes", b, "", "", {{"../a.md", "x"}}, {}),
       "../a.md points outside the package"},
      {"removing the skill", Assemble("tidy-notes", b, "", "", {}, {"SKILL.md"}),
       "SKILL.md cannot be removed: it is the skill"},
      {"written and removed", Assemble("tidy-notes", b, "", "", {{"references/a.md", "x"}}, {"references/a.md"}),
       "references/a.md is both written and removed"},
      {"removing an absent path", Assemble("tidy-notes", b, "", "", {}, {"nope.md"}), "nope.md is not in this skill"},
      {"nothing changed", Assemble("tidy-notes", b, "", "", {{"references/a.md", "# A\n"}}, {}),
       "nothing changed, so there is nothing to save"},
      {"bad name", Assemble("Tidy Notes", {}, "d", "# X", {}, {}),
       "a skill name may only hold lowercase letters, numbers and hyphens, and \"Tidy Notes\" does not"},
      {"base without skill file", Assemble("x", {b[1]}, "d", "", {}, {}), "that version has no SKILL.md"},
  };
  for (const Case& c : cases) {
    // Reading error() is only valid on a failed result, so the test stops here if a change was
    // accepted.
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(Reason(c.got.error()), c.reason) << c.name;
  }
}

TEST(Versions, RewriteReplacesTextsInPlace) {
  // The two bytes of logo.png include a NUL, so the file is stored as data and can serve for the
  // refusal below.
  auto base = Read(Zip({{"SKILL.md", kSkill}, {"b.md", "b"}, {"logo.png", std::string("\0\1", 2)}}));
  ASSERT_TRUE(base) << base.error().Message();
  auto done = Rewrite("tidy-notes", Files(*base), {{"b.md", "# B\nnew"}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Changed, std::vector<std::string>{"b.md"});
  // The new text must be cut into sections again, not keep those of the old one.
  EXPECT_EQ(done->Package.Files[1].Sections.size(), 1u);
  EXPECT_NE(done->Package.SHA256, base->SHA256);
  // Saving the same text is no error here: the result simply lists no changed path, whereas
  // Assemble refuses a version without changes.
  auto same = Rewrite("tidy-notes", Files(*base), {{"b.md", "b"}});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Changed.empty());

  struct Case {
    std::vector<Edit> edits;
    std::string reason;
  };
  // With two unknown paths the one first in byte order is named, not the first one given, and it
  // is quoted with its own quote mark escaped. The last case alters the name inside SKILL.md,
  // which fails against the name passed to Rewrite.
  const std::vector<Case> cases = {
      {{}, "nothing was edited"},
      {{{"b.md", "1"}, {"b.md", "2"}}, "b.md was edited twice in one save"},
      {{{"logo.png", "x"}}, "logo.png is not text, so it cannot be edited here"},
      {{{"b.md", std::string("\xff", 1)}}, "b.md would no longer be a text file: it holds bytes that are not text"},
      {{{"z.md", "x"}, {"c\"d.md", "x"}}, "\"c\\\"d.md\" is not in this version"},
      {{{"SKILL.md", "---\nname: other\ndescription: d\n---\n"}},
       "the skill is named \"other\" in SKILL.md and its directory is called \"tidy-notes\"; the two must match"},
  };
  for (const Case& c : cases) {
    auto got = Rewrite("tidy-notes", Files(*base), c.edits);
    ASSERT_FALSE(got.has_value()) << c.reason;
    EXPECT_EQ(Reason(got.error()), c.reason);
  }
  EXPECT_EQ(Reason(Rewrite("x", {}, {{"a", "b"}}).error()), "that version holds no files");
}

TEST(Versions, SummaryAndRunnableScripts) {
  EXPECT_EQ(Summary({}), "");
  EXPECT_EQ(Summary({"a"}), "edited a");
  EXPECT_EQ(Summary({"a", "b"}), "edited a and b");
  EXPECT_EQ(Summary({"a", "b", "c"}), "edited a and 2 more");
  // Letter case in the extension does not matter, and only the last dot of the file name counts.
  for (const char* ok : {"scripts/x.py", "scripts/X.PS1", "run.mjs", "a.b/c.cjs", "t.sh", "t.js"}) {
    EXPECT_TRUE(Runnable(ok)) << ok;
  }
  // A dot in a folder name gives the file no extension, and ".pyc" must not pass for ".py".
  for (const char* no : {"scripts/run.rb", "scripts/run", "a.py/run", "x.pyc"}) EXPECT_FALSE(Runnable(no)) << no;
}

}  // namespace
}  // namespace kuv::skillpkg
