/*
 * Holds the Go scanner to the answers of Go's own parser. A Go program is run once over a folder
 * of sample files and gives its facts as JSON, the scanner's facts for a file are put in the same
 * JSON shape, and the two are compared field by field. Answers are matched to files by position,
 * so both sides work from one sorted list. A second test asks the toolchain about packages by
 * import path. Both tests fail on a machine without Go.
 */
#include "workshop/gosource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "supervise/process.h"
#include "testing/tempdir.h"
#include "workshop/testapp.h"
#include "workshop/toolchain.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::vector<std::string> Corpus() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(KUV_GO_CORPUS)) files.push_back(e.path().string());
  // A directory iterator promises no order; sorting keeps runs and their failure traces alike from
  // one machine to the next.
  std::sort(files.begin(), files.end());
  return files;
}

// What Go's own parser reads of each file.
Json ParserFacts(const std::vector<std::string>& files) {
  supervise::Command cmd;
  cmd.Path = "/usr/bin/go";
  cmd.Args = {"run", KUV_GO_FACTS};
  cmd.Args.insert(cmd.Args.end(), files.begin(), files.end());
  // Go keeps its build cache under the home folder: a folder of the test's own.
  const testing::TempDir home("kuv-go-home-");
  // GO111MODULE=off lets go run the program with no go.mod beside it.
  cmd.Env = {"HOME=" + home.Path(), "GOCACHE=" + (home / "cache"), "PATH=/usr/bin:/bin", "GO111MODULE=off"};
  auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
  EXPECT_FALSE(out.Err) << out.Output;
  // With exceptions turned off, output that is not JSON becomes a discarded value, which the
  // caller's is_array check reports as a failed test.
  return Json::parse(out.Output, nullptr, false);
}

Json OurFacts(const GoFacts& f) {
  Json j = Json::object();
  j["package"] = f.Package;
  j["packageLine"] = f.PackageLine;
  // Set before the loop so that a file without imports gives [] and not null; decls and walk are
  // set up the same way.
  j["imports"] = Json::array();
  for (const GoImport& i : f.Imports) {
    j["imports"].push_back(Json{{"alias", i.Alias}, {"aliasLine", i.AliasLine}, {"path", i.Path}, {"line", i.Line}});
  }
  j["decls"] = Json::array();
  for (const GoDecl& d : f.Decls) {
    j["decls"].push_back(Json{
        {"kind", d.Kind}, {"name", d.Name}, {"line", d.Line}, {"keywordLine", d.KeywordLine}, {"generic", d.Generic}});
  }
  j["requestNames"] = f.RequestNames;
  j["writerNames"] = f.WriterNames;
  j["walk"] = Json::array();
  for (const GoFacts::Visit& v : f.Walk) {
    switch (v.Kind) {
      case GoFacts::Node::kSelector: {
        const GoSelector& s = f.Selectors[v.Index];
        // The three kinds of visit write the same five keys, with "" where a kind has nothing to
        // say, so that the walks compare as plain text.
        j["walk"].push_back(
            Json{{"kind", "selector"}, {"x", s.X}, {"name", s.Name}, {"firstArg", ""}, {"line", s.Line}});
        break;
      }
      case GoFacts::Node::kCall: {
        const GoCall& c = f.Calls[v.Index];
        j["walk"].push_back(
            Json{{"kind", "call"}, {"x", ""}, {"name", c.Name}, {"firstArg", c.FirstArg}, {"line", c.Line}});
        break;
      }
      case GoFacts::Node::kGo:
        j["walk"].push_back(
            Json{{"kind", "go"}, {"x", ""}, {"name", ""}, {"firstArg", ""}, {"line", f.GoStatements[v.Index]}});
        break;
    }
  }
  return j;
}

// Puts a list in the order of its elements' JSON text. Repeats are kept, so ["r","req","r"]
// becomes ["r","r","req"] and still differs from a list that holds "r" once.
Json Sorted(Json list) {
  std::vector<std::string> texts;
  for (const Json& e : list) texts.push_back(e.dump());
  std::sort(texts.begin(), texts.end());
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(Json::parse(t));
  return out;
}

TEST(GoSource, ReadsWhatGosOwnParserReads) {
  ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "Go (golang-go) is needed to compare with its parser";
  const std::vector<std::string> files = Corpus();
  ASSERT_FALSE(files.empty());
  const Json want = ParserFacts(files);
  ASSERT_TRUE(want.is_array()) << want.dump();
  // The loop pairs want[i] with files[i], so the counts have to agree first.
  ASSERT_EQ(want.size(), files.size());
  Toolchain tc({});
  const GoView go = tc.Go();
  ASSERT_TRUE(go.Parses);
  for (size_t i = 0; i < files.size(); i++) {
    const std::string src = testapp::Get(files[i]);
    const Json& w = want[i];
    SCOPED_TRACE(files[i]);
    // gofmt's verdict is the parser's.
    EXPECT_EQ(go.Parses(src), w["parses"].get<bool>());
    if (!w["parses"].get<bool>()) {
      ScanGo(src);  // text that is not Go is read without failing
      continue;
    }
    const Json got = OurFacts(ScanGo(src));
    EXPECT_EQ(got["package"], w["package"]);
    EXPECT_EQ(got["packageLine"], w["packageLine"]);
    // Indented text lets a failure show the lines that differ. Imports, declarations and the walk
    // must agree in order too, while the parameter names below are compared in any order.
    EXPECT_EQ(got["imports"].dump(1), w["imports"].dump(1));
    EXPECT_EQ(got["decls"].dump(1), w["decls"].dump(1));
    EXPECT_EQ(Sorted(got["requestNames"]), Sorted(w["requestNames"]));
    EXPECT_EQ(Sorted(got["writerNames"]), Sorted(w["writerNames"]));
    EXPECT_EQ(got["walk"].dump(1), w["walk"].dump(1));
  }
}

TEST(GoSource, GoListsItsOwnStandardLibrary) {
  Toolchain tc({});
  if (!tc.Find("go")) GTEST_FAIL() << "Go (golang-go) is needed";
  const GoView go = tc.Go();
  EXPECT_TRUE(go.HasPackage("net/http"));
  EXPECT_TRUE(go.HasPackage("encoding/json"));
  EXPECT_FALSE(go.HasPackage("no/such/package"));
}

}  // namespace
}  // namespace kuv::workshop
