/*
 * Exercises the store against a real temporary folder and checks both the returned results and
 * what lies on disk afterwards. Each test gets a fresh store from the fixture, whose helpers
 * shorten writing, reading back, listing and reading modes. Several tests then go around the
 * store, placing folders, links and plain files with std::filesystem, to see how it treats entries
 * it did not make. Error messages are compared in full where the wording is fixed, and by prefix
 * where the rest depends on the system or the stream.
 */
#include "filestore/filestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace kuv::filestore {
namespace {

namespace fs = std::filesystem;

// The store's root is a subfolder of dir_, so New has to create it, and tests can put things
// beside the store that TearDown still removes.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kuv-filestore-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `tmpl` holds the real name only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = New((dir_ / "uploads").string());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_.emplace(std::move(*s));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // NOLINTNEXTLINE(readability-identifier-naming): named after what it reads: its type takes the PascalCase name
  const Store& store() { return *store_; }
  std::string Root() { return store_->Root(); }

  base::Result<int64_t> Write(int64_t ws, std::string_view id, std::string data, int64_t limit = 1 << 20) {
    std::istringstream src(std::move(data));
    return store().Write(ws, id, src, limit);
  }

  // Failure to open comes back as the message in angle brackets, so a comparison with expected
  // contents fails and shows the reason.
  std::string Contents(int64_t ws, std::string_view id) {
    auto f = store().Open(ws, id);
    if (!f) return "<" + f.error().Message() + ">";
    std::string out;
    // Deliberately small next to the file sizes: "seventy" fills it exactly, and the end is seen
    // only by a further read that returns 0.
    char buf[7];
    while (auto n = f->Read(buf, sizeof buf)) {
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::vector<std::string> Names(int64_t ws) {
    auto list = store().List(ws);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; value_or
    // then keeps a failed listing from being dereferenced.
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& k : list.value_or(std::vector<Kept>{})) names.push_back(k.Name);
    return names;
  }

  static mode_t Mode(const fs::path& p) {
    struct stat st;
    // lstat reports on the entry itself, not on what a link points to.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path dir_;
  std::optional<Store> store_;
};

TEST_F(FileStoreTest, FileIDsCannotLeaveTheWorkspaceFolder) {
  // The shortest id, one with each permitted kind of character, and the longest at 64.
  for (const std::string& id : {std::string("a"), std::string("Ab-9_z"), std::string(64, 'x')}) {
    EXPECT_EQ(store().Path(7, id).value_or(""), Root() + "/7/" + id);
  }
  // Includes one character past the maximum, a non-ASCII letter as two UTF-8 bytes, and a NUL in
  // the middle, which needs the explicit length 3 to survive the constructor.
  std::string refused[] = {"",    std::string(65, 'x'),   "a.b", "..", ".", "a/b", "/etc/passwd", "..%2f", "\xc3\xa4",
                           "a b", std::string("a\0b", 3), "a\\b"};
  std::istringstream src("data");
  for (const std::string& id : refused) {
    std::string want = "filestore: " + base::Quote(id) + " is not a usable file id";
    // Collecting the errors shows that each of the six methods taking an id refuses it, and with
    // the same message. One stream can serve every round because Write checks the id before it
    // reads.
    std::vector<base::Error> errors;
    if (auto r = store().Path(7, id); !r) errors.push_back(r.error());
    if (auto r = store().Write(7, id, src, 100); !r) errors.push_back(r.error());
    if (auto r = store().Open(7, id); !r) errors.push_back(r.error());
    if (auto r = store().Remove(7, id); !r) errors.push_back(r.error());
    if (auto r = store().WriteText(7, id, "t"); !r) errors.push_back(r.error());
    if (auto r = store().ReadText(7, id); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 6u) << base::Quote(id);
    for (const auto& e : errors) EXPECT_EQ(e.Message(), want);
  }
  // Not even the folder "7" may exist, so the id has to be checked before the folder is made.
  EXPECT_TRUE(fs::is_empty(Root())) << "a refused id touches nothing on disk";
}

TEST_F(FileStoreTest, WritesOnceOwnerOnly) {
  auto n = Write(7, "b", "hello");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(Contents(7, "b"), "hello");
  EXPECT_EQ(Mode(Root()), 0700u);
  EXPECT_EQ(Mode(Root() + "/7"), 0700u);
  EXPECT_EQ(Mode(Root() + "/7/b"), 0600u);

  // The second write fails at the open, before the cleanup that unlinks, so the first contents
  // must survive.
  auto again = Write(7, "b", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "filestore: create file: open " + Root() + "/7/b: file exists");
  EXPECT_EQ(Contents(7, "b"), "hello");

  // Workspace ids are decimal folders of their own, negative ones too.
  ASSERT_TRUE(Write(70, "b", "seventy").has_value());
  ASSERT_TRUE(Write(-7, "b", "minus").has_value());
  EXPECT_EQ(Contents(7, "b"), "hello");
  EXPECT_EQ(Contents(70, "b"), "seventy");
  EXPECT_TRUE(fs::is_regular_file(Root() + "/-7/b"));
}

// A streambuf that hands out a few bytes and then fails, like a dropped
// upload.
class Breaking : public std::streambuf {
 public:
  // The get area covers the whole of head_, so underflow is reached once those bytes are used up.
  // The pointers refer to this object's own string; a copy would still point into the original's.
  explicit Breaking(std::string head) : head_(std::move(head)) {
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("connection reset"); }

 private:
  std::string head_;
};

TEST_F(FileStoreTest, LimitsAndFailuresLeaveNoFile) {
  // The limit is inclusive: 5 bytes are asked for up to a sixth, the source ends at 5, and 5 is
  // not above 5.
  auto exact = Write(7, "exact", "12345", 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, 5);

  // Here the sixth byte does arrive, 6 is above 5, and the file already written has to go again.
  auto over = Write(7, "over", "123456", 5);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "filestore: the file is larger than 5 bytes");

  Breaking broken("partial");
  std::istream src(&broken);
  auto failed = store().Write(7, "broken", src, 100);
  ASSERT_FALSE(failed.has_value());
  // Only the prefix is fixed, as it is shared by a stream that goes bad and one that throws.
  EXPECT_TRUE(failed.error().Message().starts_with("filestore: write: read source: ")) << failed.error().Message();

  // The listing proves that neither the oversized nor the broken write left a file under its name.
  EXPECT_EQ(Names(7), std::vector<std::string>{"exact"});
  auto gone = store().Open(7, "over");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNoSuchFile));
}

TEST_F(FileStoreTest, ListsRegularFilesByName) {
  EXPECT_TRUE(Names(7).empty()) << "a workspace that stored nothing";
  // Two seconds of slack on either side allow for file times that are coarser than the clock, or
  // lag behind it.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  ASSERT_TRUE(Write(7, "b", "B").has_value());
  ASSERT_TRUE(Write(7, "a", "A").has_value());
  ASSERT_TRUE(store().WriteText(7, "a", "text of a").has_value());
  ASSERT_TRUE(Write(7, "Z", "Z").has_value());
  fs::create_directory(Root() + "/7/folder");
  fs::create_symlink(Root() + "/7/a", Root() + "/7/link");
  // Byte order puts "Z" before "a", and "a" before the longer "a.text". The folder and the link
  // are left out because neither is a regular file.
  EXPECT_EQ(Names(7), (std::vector<std::string>{"Z", "a", "a.text", "b"}));
  auto listed = store().List(7);
  ASSERT_TRUE(listed.has_value());
  for (const auto& k : *listed) {
    EXPECT_GT(k.Modified, before) << k.Name;
    EXPECT_LT(k.Modified, std::chrono::system_clock::now() + std::chrono::seconds(2)) << k.Name;
  }
  EXPECT_TRUE(Names(70).empty());
}

TEST_F(FileStoreTest, TextCompanions) {
  ASSERT_TRUE(Write(7, "doc", "%PDF").has_value());
  auto none = store().ReadText(7, "doc");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoSuchFile));
  EXPECT_EQ(none.error().Message(), "filestore: no such file");

  ASSERT_TRUE(store().WriteText(7, "doc", "first").has_value());
  // A second text replaces the first, unlike Write, which refuses a taken name.
  ASSERT_TRUE(store().WriteText(7, "doc", "second, longer").has_value());
  EXPECT_EQ(store().ReadText(7, "doc").value_or("?"), "second, longer");
  EXPECT_EQ(Mode(Root() + "/7/doc.text"), 0600u);
  EXPECT_EQ(Names(7), (std::vector<std::string>{"doc", "doc.text"})) << "no temporary file left";

  // A companion may come before its file (and in a folder not yet made).
  ASSERT_TRUE(store().WriteText(8, "later", "").has_value());
  // An empty text is still a stored one and must not read as missing.
  auto empty = store().ReadText(8, "later");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(Mode(Root() + "/8"), 0700u);
}

TEST_F(FileStoreTest, RemoveTakesFileAndCompanion) {
  ASSERT_TRUE(Write(7, "doc", "x").has_value());
  ASSERT_TRUE(store().WriteText(7, "doc", "t").has_value());
  ASSERT_TRUE(Write(7, "keep", "k").has_value());
  ASSERT_TRUE(store().Remove(7, "doc").has_value());
  EXPECT_EQ(Names(7), std::vector<std::string>{"keep"});
  // Removing again succeeds, so a caller can repeat a removal without asking first whether it went
  // through.
  EXPECT_TRUE(store().Remove(7, "doc").has_value()) << "nothing left to remove";
  EXPECT_TRUE(store().Remove(99, "never").has_value()) << "no folder either";
  // With no main file, Remove has to pass over the missing part and still reach the companion.
  ASSERT_TRUE(store().WriteText(7, "only-text", "t").has_value());
  ASSERT_TRUE(store().Remove(7, "only-text").has_value());
  EXPECT_EQ(Names(7), std::vector<std::string>{"keep"});

  auto missing = store().Open(7, "doc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchFile));
}

// Links are never made by the store; one planted in its folders is not
// followed out of it.
TEST_F(FileStoreTest, LinksInPlaceOfFilesAreNotFollowed) {
  fs::path outside = dir_ / "secret";
  std::ofstream(outside) << "outside the store";
  ASSERT_TRUE(Write(7, "real", "r").has_value());
  fs::create_symlink(outside, Root() + "/7/planted");
  // "text.text" is where the companion of the id "text" would lie, so ReadText meets this link as
  // Open meets the other.
  fs::create_symlink(outside, Root() + "/7/text.text");

  auto opened = store().Open(7, "planted");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Message().starts_with("filestore: open: open " + Root() + "/7/planted: "))
      << opened.error().Message();
  auto text = store().ReadText(7, "text");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Message().starts_with("filestore: read text: ")) << text.error().Message();

  // Creating exclusively fails on the link itself instead of writing to its target.
  EXPECT_FALSE(Write(7, "planted", "overwrite").has_value());
  // Removal takes away the link, not what it points to, which the read below confirms.
  ASSERT_TRUE(store().Remove(7, "planted").has_value());
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "outside the store");
}

TEST_F(FileStoreTest, NewMakesTheRootAbsolute) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = New(blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "filestore: no directory configured");
  }

  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto rel = New("rel/./store/../files/");
  // Restored before the first assertion, so that a failure cannot leave later tests in a folder
  // that TearDown deletes.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  // "store/.." cancels out in the text and the trailing slash is dropped, leaving "rel/files".
  EXPECT_EQ(rel->Root(), (dir_ / "rel/files").string());
  EXPECT_EQ(Mode(dir_ / "rel"), 0700u);
  EXPECT_EQ(Mode(dir_ / "rel/files"), 0700u);

  std::ofstream(dir_ / "plain") << "x";
  auto blocked = New((dir_ / "plain/sub").string());
  // MkdirAll cannot stat "plain/sub", goes up to "plain" and finds a file there, so the message
  // names "plain" as the obstacle while its outer part quotes the whole root.
  ASSERT_FALSE(blocked.has_value());
  std::string abs = (dir_ / "plain/sub").string();
  EXPECT_EQ(blocked.error().Message(),
            "filestore: create " + base::Quote(abs) + ": mkdir " + (dir_ / "plain").string() + ": not a directory");
}

}  // namespace
}  // namespace kuv::filestore
