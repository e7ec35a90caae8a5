/*
 * Tests the read tools through RunReadFile and RunReadImage with JSON arguments, and the read
 * registry through its own functions as well. Said flattens an answer into one string, so
 * successes and refusals share a table. ToolFolders supplies the folder behind workspace 7, which
 * the loops fill in where a case names none. The registry lives as long as the process and is not
 * emptied between tests, so conversation numbers must not clash.
 */
#include "shared/tools/files/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/tools/files/testdir.h"

namespace kuv::desktop {
namespace {

using nlohmann::json;
using testing::Said;
using testing::ToolFolders;

// The last line gets its end too, so Lines(10) is ten finished lines with none left open.
std::string Lines(int n, std::string_view end = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("line {}{}", i, end);
  return s;
}

TEST(ReadFile, RangesLineEndsAndHash) {
  ToolFolders dirs;
  dirs.Put("ten.txt", Lines(10));
  dirs.Put("crlf.txt", "a\r\nb\r\n");
  dirs.Put("lone-cr.txt", "a\rb\r");
  dirs.Put("empty.txt", "");
  dirs.Put("long.txt", Lines(2500));
  dirs.Put("bad-utf8.txt", "ok\xff\xfe\n");
  // The zero byte sits at offset 8192, the first one past the tested window, so this file still
  // counts as text. "zero.bin" further down has its zero byte at offset 0 and is denied.
  std::string late_zero(8192, 'a');
  late_zero += '\0';
  dirs.Put("late-zero.txt", late_zero);
  struct Case {
    json args;
    std::string want;  // the answer without its hash, or the refusal
  };
  const Case cases[] = {
      {{{"path", "ten.txt"}, {"offset", 0}},
       R"({"content":"line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10","from_line":1,"more":false,"path":"ten.txt","to_line":10,"total_lines":10})"},
      {{{"path", "ten.txt"}, {"offset", 1}, {"limit", 2}},
       R"({"content":"line 1\nline 2","from_line":1,"more":true,"path":"ten.txt","to_line":2,"total_lines":10})"},
      {{{"path", "ten.txt"}, {"offset", 10}},
       R"({"content":"line 10","from_line":10,"more":false,"path":"ten.txt","to_line":10,"total_lines":10})"},
      {{{"path", "ten.txt"}, {"offset", 11}}, "bad_arguments: that file has 10 lines, so there is nothing at line 11"},
      {{{"path", "empty.txt"}, {"offset", 5}},
       R"({"content":"","from_line":5,"more":false,"path":"empty.txt","to_line":5,"total_lines":0})"},
      {{{"path", "crlf.txt"}},
       R"({"content":"a\nb","from_line":1,"more":false,"path":"crlf.txt","to_line":2,"total_lines":2})"},
      {{{"path", "lone-cr.txt"}},
       R"({"content":"a\rb\r","from_line":1,"more":false,"path":"lone-cr.txt","to_line":1,"total_lines":1})"},
      {{{"path", "long.txt"}, {"offset", 2499}, {"limit", 0}},
       R"({"content":"line 2499\nline 2500","from_line":2499,"more":false,"path":"long.txt","to_line":2500,"total_lines":2500})"},
      {{{"path", "bad-utf8.txt"}},
       "{\"content\":\"ok\uFFFD\uFFFD\",\"from_line\":1,\"more\":false,\"path\":\"bad-utf8.txt\",\"to_line\":1,"
       "\"total_lines\":1}"},
      {{{"path", "missing.txt"}},
       fmt::format("bad_arguments: {}/missing.txt is not a file on this computer", dirs.Work().native())},
      {{{"path", "."}},
       fmt::format("failed: {}/. could not be read: is a directory (os error 21)", dirs.Work().native())},
      {{{"offset", 1}}, "bad_arguments: the arguments could not be read: missing field `path`"},
      {{{"path", "ten.txt"}, {"offset", -1}},
       "bad_arguments: the arguments could not be read: invalid value: integer `-1`, expected u64"},
      {{{"path", "ten.txt"}, {"workspace", "7"}},
       "bad_arguments: the arguments could not be read: invalid type: string \"7\", expected i64"},
      {json::array({"ten.txt", 3, 1, 0, 7}),
       R"({"content":"line 3","from_line":3,"more":true,"path":"ten.txt","to_line":3,"total_lines":10})"},
      {"ten.txt",
       "bad_arguments: the arguments could not be read: invalid type: string \"ten.txt\", expected struct Args"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    // The array row carries workspace 7 as its fifth value, and the bare string has to stay a
    // string to reach its refusal, so just objects are filled in.
    if (args.is_object()) args["workspace"] = args.value("workspace", json(7));
    auto r = RunReadFile(args);
    // Taken out so that the rows need no digests; the hash has its own checks after the loop.
    if (r.Ok) r.Content->erase("hash");
    EXPECT_EQ(Said(r), c.want) << c.args.dump();
  }
  // The long file's own range; the default limit is 2000 lines.
  auto r = RunReadFile({{"path", "long.txt"}, {"workspace", 7}});
  EXPECT_EQ((*r.Content)["to_line"], 2000);
  EXPECT_EQ((*r.Content)["more"], true);
  // The hash is over the whole text as read, "\r" included, not the range.
  r = RunReadFile({{"path", "crlf.txt"}, {"workspace", 7}, {"limit", 1}});
  EXPECT_EQ((*r.Content)["hash"], TextHash("a\r\nb\r\n"));
  r = RunReadFile({{"path", "bad-utf8.txt"}, {"workspace", 7}});
  EXPECT_EQ((*r.Content)["hash"], TextHash("ok\uFFFD\uFFFD\n"));
  // The first 16 hex digits of the SHA-256 of no bytes at all.
  EXPECT_EQ(TextHash(""), "e3b0c44298fc1c14");
  EXPECT_TRUE(RunReadFile({{"path", "late-zero.txt"}, {"workspace", 7}}).Ok);
  dirs.Put("zero.bin", std::string("\0abc", 4));
  EXPECT_EQ(Said(RunReadFile({{"path", "zero.bin"}, {"workspace", 7}})),
            fmt::format("denied: {}/zero.bin is not a text file, so there is nothing here to read as text",
                        dirs.Work().native()));
}

TEST(ReadFile, ContentIsCutAtACharacterBoundary) {
  ToolFolders dirs;
  // 300,000 bytes in three lines; the two-byte characters of the second
  // start at an odd offset, so the cap falls inside one.
  std::string wide;
  // The first line and its "\n" take 200001 bytes, so each "é" starts at an odd offset. Offset
  // 262144 is even and holds the second byte of one, so the cut moves back to 262143.
  for (int i = 0; i < 40000; ++i) wide += "é";
  dirs.Put("big.txt", std::string(200000, 'x') + "\n" + wide + "\n" + std::string(20000, 'z') + "\n");
  auto r = RunReadFile({{"path", "big.txt"}, {"workspace", 7}});
  ASSERT_TRUE(r.Ok);
  auto content = (*r.Content)["content"].get<std::string>();
  EXPECT_EQ(content.size(), 262143u);  // 262,144 would split an "é"
  EXPECT_EQ((*r.Content)["more"], true);
  EXPECT_EQ((*r.Content)["to_line"], 3);
  // The hash still covers the whole file, including what was cut from the content.
  EXPECT_EQ((*r.Content)["hash"], TextHash(ToolFolders::Get(dirs.Work() / "big.txt")));
}

TEST(ReadFile, WholeFileModeAndPictures) {
  ToolFolders dirs;
  // One byte decides: a limit of 2621440 admits this file and 2621439 refuses it.
  auto data = std::string(2621440, 'p');  // 2.5 MB
  dirs.Put("pic.PNG", data);
  dirs.Put("a.zip.png", "text in a png");
  dirs.Put("a.png.zip", "x");
  dirs.Put(".png", "x");
  fs::create_directories(dirs.Work() / "dir.png");
  std::string work = dirs.Work().native();
  struct Case {
    json args;
    std::string want;
  };
  // The rows also show the order of the tests. "/etc/hostname.tiff" is refused for its extension
  // before the disk is asked about it, while "nope.jpeg" passes that test and fails as missing.
  // "a.zip.png" holds plain text and is still answered, because the name alone decides.
  const Case cases[] = {
      {{{"path", "pic.PNG"}, {"most", 2621440}, {"check", true}}, R"({"name":"pic.PNG","size_bytes":2621440})"},
      {{{"path", "pic.PNG"}, {"most", 2621439}},
       fmt::format("denied: {}/pic.PNG is 2.5 MB, and a file read this way can be at most 2 MB", work)},
      {{{"path", "pic.PNG"}, {"check", true}}, "bad_arguments: the gateway did not say how large a file may be (most)"},
      {{{"path", "a.zip.png"}, {"most", 100}}, R"({"data":"dGV4dCBpbiBhIHBuZw==","name":"a.zip.png","size_bytes":13})"},
      {{{"path", "a.png.zip"}, {"most", 100}},
       fmt::format("bad_arguments: {}/a.png.zip is not a picture: PNG, JPG, GIF, WebP and HEIC files are read", work)},
      {{{"path", ".png"}, {"most", 100}},
       fmt::format("bad_arguments: {}/.png is not a picture: PNG, JPG, GIF, WebP and HEIC files are read", work)},
      {{{"path", "nope.jpeg"}, {"most", 100}},
       fmt::format("bad_arguments: {}/nope.jpeg is not a file on this computer", work)},
      {{{"path", "dir.png"}, {"most", 100}}, fmt::format("bad_arguments: {}/dir.png is a folder, not a file", work)},
      {{{"path", "/etc/hostname.tiff"}, {"most", 100}, {"workspace", 0}},
       "bad_arguments: /etc/hostname.tiff is not a picture: PNG, JPG, GIF, WebP and HEIC files are read"},
      {{{"path", "x.png"}, {"most", -1}},
       "bad_arguments: the arguments could not be read: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["workspace"] = args.value("workspace", json(7));
    // RunReadImage does not list this argument, so the rows also show that an unknown name is let
    // through. The number is the one looked up at the end of the test.
    args["conversation"] = 3;
    EXPECT_EQ(Said(RunReadImage(args)), c.want) << c.args.dump();
  }
  auto whole = RunReadFile({{"path", "pic.PNG"}, {"workspace", 7}, {"bytes", true}, {"most", 2621440}});
  ASSERT_TRUE(whole.Ok);
  EXPECT_EQ((*whole.Content)["size_bytes"], 2621440);
  // Base64 turns 3 bytes into 4 characters and pads the rest: 2621440 / 3 rounds up to 873814, and
  // 873814 * 4 = 3495256.
  EXPECT_EQ((*whole.Content)["data"].get<std::string>().size(), 3495256u);
  // A picture read is no read of the file for write_file.
  EXPECT_FALSE(WasRead(3, RegistryKey(dirs.Work() / "a.zip.png")));
}

// Covers how paths become keys, which reads are recorded, and what is forgotten when a limit is
// reached. The steps build on each other, since later checks count the conversations added by
// earlier ones.
TEST(ReadRegistry, LimitsAndKeys) {
  ToolFolders dirs;
  auto file = dirs.Put("a.txt", "a\n");
  fs::create_symlink(file, dirs.Work() / "link.txt");
  // Through a link and by its real path is one member; "." and "//" too.
  ASSERT_TRUE(RunReadFile({{"path", "link.txt"}, {"workspace", 7}, {"conversation", 1000}}).Ok);
  EXPECT_TRUE(WasRead(1000, RegistryKey(file)));
  EXPECT_TRUE(WasRead(1000, RegistryKey(dirs.Work() / "." / "a.txt")));
  // Nothing exists at this path, so the key comes from the text alone.
  EXPECT_EQ(RegistryKey("/no/such//./x"), fs::path("/no/such/x"));
  // A read refused for its offset counts as seen; conversation 0 records nothing.
  RunReadFile({{"path", "a.txt"}, {"workspace", 7}, {"conversation", 1001}, {"offset", 9}});
  // The file has one line, so offset 9 is refused, but the scan had succeeded and the read was
  // recorded before that.
  EXPECT_TRUE(WasRead(1001, RegistryKey(file)));
  // No conversation is given, which is the same as 0.
  RunReadFile({{"path", "a.txt"}, {"workspace", 7}});
  EXPECT_FALSE(WasRead(0, RegistryKey(file)));

  // 513 distinct files in one conversation: the 513th empties the set first.
  for (int i = 0; i < 513; ++i) RememberRead(2000, fmt::format("/f/{}", i));
  // When "/f/512" arrives the set holds the 512 paths "/f/0" to "/f/511". They are cleared
  // together, and "/f/512" is left alone.
  EXPECT_FALSE(WasRead(2000, "/f/0"));
  EXPECT_TRUE(WasRead(2000, "/f/512"));
  // The 65th conversation drops the lowest-numbered one.
  for (int64_t c = 3000; c < 3064; ++c) RememberRead(c, "/g");
  // Conversations 1000, 1001 and 2000 were there before these 64, so they were pushed out as the
  // lowest numbers, and 3000 to 3063 now fill the registry.
  EXPECT_TRUE(WasRead(3000, "/g"));
  EXPECT_FALSE(WasRead(1000, RegistryKey(file)));  // 64 held before: the lowest went
  // The registry is full, so this new number drops 3000. That 3000 was looked up a moment ago does
  // not keep it, because the order is by number and not by use.
  RememberRead(3064, "/g");
  EXPECT_FALSE(WasRead(3000, "/g"));
  EXPECT_TRUE(WasRead(3064, "/g"));
}

}  // namespace
}  // namespace kuv::desktop
