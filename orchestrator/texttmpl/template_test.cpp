/*
 * Checks the template engine against Go's own text/template instead of against expected texts
 * written by hand. The table of cases goes through a Go program in one run, and the same templates
 * then go through Template::Parse and Execute here. Results are paired by position, so both sides
 * must keep the table's order. A case agrees when both sides fail, or when both render the same
 * text. A separate test pins the wording of one error message, which the comparison leaves out.
 */
#include "texttmpl/template.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "supervise/process.h"
#include "testing/tempdir.h"

namespace kuv::texttmpl {
namespace {

using base::Json;

// Data is JSON text, and a malformed one makes Json::parse throw. An empty Left keeps the default
// delimiters, and Right is then ignored on this side.
struct Case {
  const char* Template;
  const char* Data;
  const char* Left = "";
  const char* Right = "";
};

// A row carries no expected result, so adding a case means adding only its inputs. Rows that must
// fail sit among those that render. One worked row: with A "a", B "" and C 0, "{{and .A .B}} {{or
// .B .A}} {{or .B .C}}" gives an empty text, "a" and 0, because and/or return one of their
// arguments and not a boolean.
const Case kCases[] = {
    {"Hello {{.Name}}!", R"({"Name":"Ann"})"},
    {"{{.A.B.C}}", R"({"A":{"B":{"C":"deep"}}})"},
    {"{{.Missing}}", R"({"Name":"Ann"})"},
    {"{{.A.Missing}}", R"({"A":{}})"},
    {"{{.A.B}}", R"({"A":"text"})"},
    {"{{if .On}}on{{else}}off{{end}}", R"({"On":true})"},
    {"{{if .On}}on{{else}}off{{end}}", R"({"On":false})"},
    {"{{if eq .Layout \"blank\"}}B{{else if eq .Layout \"side\"}}S{{else}}O{{end}}", R"({"Layout":"side"})"},
    {"{{if eq .Layout \"blank\"}}B{{else if eq .Layout \"side\"}}S{{else}}O{{end}}", R"({"Layout":"top"})"},
    {"{{if eq .S \"a\" \"b\" \"c\"}}in{{end}}", R"({"S":"c"})"},
    {"{{if ne .S \"b\"}}not b{{end}}", R"({"S":"c"})"},
    {"{{if eq .N .M}}same{{end}}{{if eq .N .O}}no{{end}}", R"({"N":3,"M":3,"O":4})"},
    {"{{if and .A .B}}both{{end}}{{if or .A .B}} one{{end}}{{if not .B}} notB{{end}}", R"({"A":1,"B":0})"},
    {"{{and .A .B}} {{or .B .A}} {{or .B .C}}", R"({"A":"a","B":"","C":0})"},
    {"{{range .L}}[{{.}}]{{end}}", R"({"L":["x","y","z"]})"},
    {"{{range $i, $e := .L}}{{$i}}={{$e}};{{end}}", R"({"L":["x","y"]})"},
    {"{{range .L}}{{$.Title}}:{{.}} {{end}}", R"({"Title":"T","L":[1,2]})"},
    {"{{range .L}}x{{else}}empty{{end}}", R"({"L":[]})"},
    {"{{range $k, $v := .M}}{{$k}}={{$v}},{{end}}", R"({"M":{"b":2,"a":1,"c":3}})"},
    {"{{range .M}}{{.}}{{end}}", R"({"M":{"b":2,"a":1}})"},
    {"{{with .User}}{{.Name}}{{else}}nobody{{end}}", R"({"User":{"Name":"Bo"}})"},
    {"{{with .User}}{{.Name}}{{else}}nobody{{end}}", R"({"User":null})"},
    {"{{len .L}} {{len .S}} {{len .M}}", R"({"L":[1,2,3],"S":"four","M":{"a":1}})"},
    {"{{index .L 1}} {{index .M \"k\"}} {{index .N 0 1}}", R"({"L":["a","b"],"M":{"k":"v"},"N":[["p","q"]]})"},
    {"{{index .L 5}}", R"({"L":["a"]})"},
    {"{{.Name | upper}} {{upper .Name}}", R"({"Name":"ann"})"},
    {"{{$x := .Name}}{{$x}} {{$x = \"other\"}}{{$x}}", R"({"Name":"a"})"},
    {"{{(index .L 0).Name}}", R"({"L":[{"Name":"in"}]})"},
    {"a  {{- .X -}}  \n b", R"({"X":"x"})"},
    {"a\n{{- /* a comment */ -}}\nb{{/* another */}}c", R"({})"},
    {"<< .Name >> {{.Name}}", R"({"Name":"n"})", "<<", ">>"},
    {"{{.L}} {{.M}} {{.N}} {{.F}} {{.T}} {{.Z}}",
     R"({"L":[1,"a",null],"M":{"b":true,"a":null},"N":42,"F":1.5,"T":true,"Z":null})"},
    {"{{\"quote\\\"d\"}} {{`raw`}} {{3}} {{true}}", R"({})"},
    {"{{if .X}}unclosed", R"({})"},
    {"{{end}}", R"({})"},
    {"{{nofunc .X}}", R"({"X":1})"},
    {"{{$undefined}}", R"({})"},
    {"{{if eq .S 1}}x{{end}}", R"({"S":"1"})"},
    {"{{range .S}}x{{end}}", R"({"S":"text"})"},
    {"- {{range .Protected}}\n- `{{.}}`{{end}}\n", R"({"Protected":["CONTRACT.md","server/internal/kuv/"]})"},
};

// Left alone decides whether custom delimiters apply, so a row that sets one must set both.
Options WithUpper(const Case& c) {
  Options o;
  if (*c.Left != '\0') {
    o.Left = c.Left;
    o.Right = c.Right;
  }
  o.Funcs["upper"] = [](const std::vector<Json>& args) -> base::Result<Json> {
    if (args.size() != 1 || !args[0].is_string()) return base::Fail("wrong arguments");
    std::string s = args[0].get<std::string>();
    for (char& ch : s) {
      // Only ASCII letters change: 'a' is 97, and 97 - 32 is 65, 'A'. Bytes of multi-byte UTF-8
      // characters fall outside the range and pass through.
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    return Json(s);
  };
  return o;
}

// What Go's own text/template makes of every case.
Json GoOutcomes() {
  // One array holds the whole table, so Go is started once and not per case.
  Json input = Json::array();
  for (const Case& c : kCases) {
    input.push_back(
        Json{{"template", c.Template}, {"data", Json::parse(c.Data)}, {"left", c.Left}, {"right", c.Right}});
  }
  supervise::Command cmd;
  cmd.Path = "/usr/bin/go";
  cmd.Args = {"run", KUV_TEMPLATE_ORACLE};
  // Go keeps its build cache under the home folder: a folder of the test's own.
  const testing::TempDir home("kuv-go-home-");
  // HOME and GOCACHE both point into the temporary folder, which lives until this function returns
  // and so outlasts the run.
  cmd.Env = {"HOME=" + home.Path(), "GOCACHE=" + (home / "cache"), "PATH=/usr/bin:/bin", "GOFLAGS=-mod=mod",
             "GO111MODULE=off"};
  auto out = supervise::RunCollecting(base::Context::Background(), cmd, input.dump());
  EXPECT_FALSE(out.Err) << out.Output;
  // With exceptions turned off, output that is not JSON becomes a discarded value. That is no
  // array, so the caller's is_array check stops the test there.
  return Json::parse(out.Output, nullptr, false);
}

TEST(Template, RendersAsGoTextTemplateDoes) {
  // A machine without Go fails this test instead of skipping it.
  ASSERT_EQ(::access("/usr/bin/go", X_OK), 0) << "Go (golang-go) is needed to compare with its text/template";
  const Json want = GoOutcomes();
  ASSERT_TRUE(want.is_array()) << want.dump();
  // The loop indexes want by the case's position, so a shorter answer must stop the test before
  // any lookup.
  ASSERT_EQ(want.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    std::string got;
    bool failed = false;
    auto t = Template::Parse("t", c.Template, WithUpper(c));
    // Syntax errors and execution errors count alike: only the fact of failing is compared with
    // Go, not the stage or the message.
    if (!t) {
      failed = true;
    } else if (auto r = t->Execute(Json::parse(c.Data)); r) {
      got = *r;
    } else {
      failed = true;
    }
    EXPECT_EQ(failed, want[i]["failed"].get<bool>()) << "template " << c.Template;
    if (!failed) {
      EXPECT_EQ(got, want[i]["output"].get<std::string>()) << "template " << c.Template;
    }
  }
}

TEST(Template, AMissingKeySaysWhichKey) {
  auto t = Template::Parse("agents", "line one\n{{.Look.Nmae}}");
  ASSERT_TRUE(t);
  auto r = t->Execute(Json{{"Look", {{"Name", "Plain"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "template: agents:2: executing \"agents\": map has no entry for key \"Nmae\"");
}

}  // namespace
}  // namespace kuv::texttmpl
