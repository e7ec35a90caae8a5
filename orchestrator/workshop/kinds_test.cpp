/*
 * Exercises the making of kinds on a real small app rather than on mocks. For each fixture test a
 * new app is scaffolded into a temporary folder, opened as a project and its blueprint loaded.
 * Some tests then call the blueprint's checks directly, while others let MakeKind or AddKindGrid
 * write files and compare the paths, text and refusals that come back. A test may edit the app's
 * files freely, since the next one starts from a new folder. The last test stands apart from the
 * fixture and runs generated string literals through the real go and node programs.
 */
#include "workshop/kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"
#include "testing/peer.h"
#include "texttmpl/codefuncs.h"
#include "workshop/kindgrid.h"
#include "workshop/scaffold.h"
#include "workshop/testapp.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;
using testapp::Get;
using testapp::Put;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every file below the folder, relative to it.
std::set<std::string> Tree(const std::string& root) {
  // The result holds names only, so two equal trees show that no file came or went, not that
  // contents are unchanged. Folders are left out as well. The slash in ".git/" matters: without it
  // a file such as .gitignore would drop out too.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel.starts_with(".git/") || rel == ".git" || !e.is_regular_file()) continue;
    out.insert(rel);
  }
  return out;
}

// Gives only what the command prints on its standard output. The exit status is lost in pclose, so
// a caller who wants to see failures adds 2>&1 to the command and compares the text. A pipe that
// cannot be opened gives an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  // The deleter closes the pipe on every way out, and unique_ptr does not call it for a null
  // pointer, so the early return below needs no care.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  // fread may give fewer bytes than the buffer holds, so exactly n are appended. Zero means the
  // end or an error, and either one ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

// Required is off unless asked for, yet the first field of a kind has to be a required text. A
// kind whose first field comes from here therefore passes true.
FieldSpec Text(std::string name, std::string label, bool required = false) {
  FieldSpec f;
  f.Name = std::move(name);
  f.Label = std::move(label);
  f.Type = "text";
  f.Required = required;
  return f;
}

// Sets nothing beyond name, label and type. A choice still needs Options, money its Currency and a
// reference its To, or Prepare refuses the field.
FieldSpec Typed(std::string name, std::string label, std::string type) {
  FieldSpec f = Text(std::move(name), std::move(label));
  f.Type = std::move(type);
  return f;
}

// An app made by the scaffolding from the fixture templates, on sqlite, with
// the kind blueprint of testdata/kindapp.
class Kinds : public ::testing::Test {
 protected:
  // The order counts: the app must exist on disk before it can be opened as a project or its
  // blueprint read, and the toolchain must be found before the formatter and the project take it.
  // A failed ASSERT here leaves the later members unset, and GoogleTest then does not run the
  // test's body.
  void SetUp() override {
    const std::string t = KUV_KIND_TEMPLATES;
    catalog_.Dir = t;
    catalog_.Server = testapp::ServerRecipe();
    catalog_.Server.Dir = t + "/server";
    catalog_.Screens = testapp::ScreensRecipe();
    catalog_.Screens.Dir = t + "/screens";
    // Held as a member because Scaffold is given its address below, while the catalog's list gets
    // a copy of the same values.
    look_ = {"plain", "Plain", "", 1, "top", false, nullptr, t + "/looks/plain"};
    catalog_.Looks = {look_};
    ASSERT_TRUE(Scaffold(catalog_, {"Work", "work", &look_, "sqlite"}, Root()));
    tools_ = Toolchain::From({"/usr/lib/go/bin", "/usr/local/go/bin", "/usr/bin"});
    format_ = GofmtOf(*tools_);
    if (!tools_->Find("gofmt"))
      KUV_PEER_MISSING() << "gofmt is not installed (scripts/install-deps installs golang-go)";
    // Open gives a Result, so the project is moved into a unique_ptr member that stays empty until
    // there is one to hold.
    auto project = Project::Open(Root(), tools_->Go());
    ASSERT_TRUE(project) << project.error().Message();
    project_ = std::make_unique<Project>(std::move(*project));
    auto bp = LoadBlueprint(Root());
    ASSERT_TRUE(bp) << bp.error().Message();
    bp_ = std::move(*bp);
  }

  std::string Root() const { return dir_ / "work"; }

  // The kind that Tasks refers to, so it has to be among the other kinds, or be made first,
  // wherever Tasks is used. Its empty list asks for the default columns, which here come out as
  // title alone.
  static KindSpec Companies() {
    KindSpec k{"companies", "company", "Companies", "Company", "people", {Text("title", "Title", true)}, {}};
    return k;
  }

  // Has one field of each of five types, to reach the different branches of schemas, kit parts and
  // columns. The spaces around the label are deliberate: templates see "Tasks", while
  // .kuv/kinds.json keeps the text as it was given.
  static KindSpec Tasks() {
    FieldSpec status = Typed("status", "Status", "choice");
    status.Options = {"open", "done"};
    // Named company and not company_id: a reference is kept in a column made from its name, and a
    // request that already ends in _id is refused.
    FieldSpec company = Typed("company", "Company", "reference");
    company.To = "companies";
    return {
        "tasks",
        "task",
        "  Tasks ",
        "Task",
        "list",
        {Text("name", "Name", true), status, Typed("due", "Due on", "date"), Typed("paid", "Paid", "yes_no"), company},
        {}};
  }

  // The refusal's reason, or "" when the kind is accepted.
  std::string Problems(const KindSpec& kind, bool grid = false) const {
    // Companies is the only other kind here, which is why a reference to an unknown kind is
    // answered with "notes, companies": the kind being checked and this one.
    auto data = bp_.Prepare(*project_, "sqlite", {Companies()}, grid, kind);
    if (data) return "";
    // A bad request must come back as a refusal and not as an ordinary error. EXPECT is used since
    // ASSERT returns without a value, which a function returning a string does not allow.
    EXPECT_TRUE(RefusalOf(data.error())) << data.error().Message();
    return data.error().Message();
  }

  // Declared first and so destroyed last: the members that work on the app's files are gone before
  // the folder is.
  testing::TempDir dir_;
  Catalog catalog_;
  Look look_;
  // Must stay above format_, which borrows the toolchain. Members are destroyed in reverse order,
  // so the formatter goes before the tools it calls.
  std::shared_ptr<Toolchain> tools_;
  GoFormat format_;
  std::unique_ptr<Project> project_;
  Blueprint bp_;
};

TEST_F(Kinds, ChecksEveryPartOfTheRequest) {
  // Gives n fields in all, counting the required name in front: many(30) is name and f1 to f29.
  // The names differ so that the count is the one thing a case can trip over.
  auto many = [](size_t n) {
    std::vector<FieldSpec> fields{Text("name", "Name", true)};
    for (size_t i = 1; i < n; i++) fields.push_back(Text(fmt::format("f{}", i), "F"));
    return fields;
  };
  auto options = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) out.push_back(fmt::format("o{}", i));
    return out;
  };
  auto choice = [](std::vector<std::string> opts) {
    FieldSpec f = Typed("state", "State", "choice");
    f.Options = std::move(opts);
    return f;
  };
  auto ref = [](std::string name, std::string to) {
    FieldSpec f = Typed(std::move(name), "Ref", "reference");
    f.To = std::move(to);
    return f;
  };
  const std::string name24(24, 'a');
  const std::string label60(60, 'L');
  // Shows that the limit of 60 is measured in bytes: é takes two in UTF-8, so 31 of them make 62
  // and are refused, while 60 plain letters pass.
  std::string accents;
  for (int i = 0; i < 31; i++) accents += "\xc3\xa9";  // 31 characters, 62 bytes
  // Each case changes one valid kind called notes in one respect, so an answer can be put down to
  // that change. The field numbers in the messages count from 1, and an added field is therefore
  // field 2.
  struct Case {
    const char* what;
    std::function<void(KindSpec&)> change;
    std::string problem;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"30 fields", [&](KindSpec& k) { k.Fields = many(30); }, ""},
      {"31 fields", [&](KindSpec& k) { k.Fields = many(31); }, "- a kind has at most 30 fields"},
      {"no field", [](KindSpec& k) { k.Fields.clear(); },
       "- a kind has at least one field, and the first names each record"},
      {"name of 24 bytes", [&](KindSpec& k) { k.Name = name24; }, ""},
      {"name of 25 bytes", [&](KindSpec& k) { k.Name = name24 + "a"; },
       "- name \"" + name24 + "a\" must be lower-case words joined by underscores, at most 24 characters (line_items)"},
      {"label of 60 bytes", [&](KindSpec& k) { k.Label = label60; }, ""},
      {"label of 31 characters in 62 bytes", [&](KindSpec& k) { k.LabelOne = accents; },
       "- label_one must be a few words a person reads, at most 60 characters, without < > { } or `"},
      {"label with a brace", [](KindSpec& k) { k.Label = "Notes {x}"; }, "- label must be a few words"},
      {"2 options", [&](KindSpec& k) { k.Fields.push_back(choice(options(2))); }, ""},
      {"20 options", [&](KindSpec& k) { k.Fields.push_back(choice(options(20))); }, ""},
      {"1 option", [&](KindSpec& k) { k.Fields.push_back(choice(options(1))); },
       "- field 2 (state): options are the 2 to 20 words it can be"},
      {"21 options", [&](KindSpec& k) { k.Fields.push_back(choice(options(21))); },
       "- field 2 (state): options are the 2 to 20 words it can be"},
      {"an option of 40 bytes",
       [&](KindSpec& k) {
         // Exactly at the limit of 40 bytes; the case after it adds one byte and is refused.
         k.Fields.push_back(choice({std::string(40, 'o'), "b"}));
       },
       ""},
      {"an option of 41 bytes",
       [&](KindSpec& k) {
         k.Fields.push_back(choice({std::string(41, 'o'), "b"}));
       },
       "- field 2 (state): each option is a few words of its own, at most 40 characters, and no two the same"},
      {"options differing in case",
       [&](KindSpec& k) {
         // Options are compared as they are written, so two that differ only in capitals count as
         // different words.
         k.Fields.push_back(choice({"Open", "open"}));
       },
       ""},
      {"the same option twice",
       [&](KindSpec& k) {
         k.Fields.push_back(choice({"open", "open"}));
       },
       "each option is a few words of its own"},
      {"options for a text",
       [](KindSpec& k) {
         k.Fields[0].Options = {"a", "b"};
       },
       "- field 1 (name): only a field of a type with options takes them"},
      {"a reference named company_id", [&](KindSpec& k) { k.Fields.push_back(ref("company_id", "companies")); },
       "- field 2 (company_id): name a reference for what it is (company), and it is kept as company_id"},
      {"company_label beside the reference company",
       [&](KindSpec& k) {
         // A reference takes two names beside its own: company_id for the column and company_label
         // for the text shown. The plain field added next asks for the second of these and is
         // refused as field 3.
         k.Fields.push_back(ref("company", "companies"));
         k.Fields.push_back(Text("company_label", "Label"));
       },
       "- field 3 (company_label): company_label is already a field of this kind"},
      {"a reference to a kind the app lacks", [&](KindSpec& k) { k.Fields.push_back(ref("owner", "owners")); },
       "- field 2 (owner): to \"owners\" is not a kind of thing this app has (notes, companies)"},
      {"a reference to itself", [&](KindSpec& k) { k.Fields.push_back(ref("parent", "notes")); }, ""},
      {"to given to a text", [](KindSpec& k) { k.Fields[0].To = "companies"; },
       "- field 1 (name): only a reference takes to"},
      {"a field named id", [](KindSpec& k) { k.Fields.push_back(Text("id", "Id")); },
       "- field 2 (id): id is already a field of this kind"},
      {"a field named created_by", [](KindSpec& k) { k.Fields.push_back(Text("created_by", "By")); },
       "created_by is already a field of this kind"},
      {"a field named created_at", [](KindSpec& k) { k.Fields.push_back(Text("created_at", "At")); },
       "created_at is already a field of this kind"},
      {"a field named updated_at", [](KindSpec& k) { k.Fields.push_back(Text("updated_at", "At")); },
       "updated_at is already a field of this kind"},
      {"a required yes or no",
       [](KindSpec& k) { k.Fields.push_back(Typed("done", "Done", "yes_no")), k.Fields.back().Required = true; },
       "- field 2 (done): a field of type yes_no always has a value, so it is never required"},
      {"money without a currency", [](KindSpec& k) { k.Fields.push_back(Typed("price", "Price", "money")); },
       "- field 2 (price): currency is the three capital letters of one (EUR, USD, GBP)"},
      {"ui and u_i", [](KindSpec& k) { k.Name = "ui", k.One = "u_i"; },
       "- one and name must make different words (UI)"},
      {"a word of the database", [](KindSpec& k) { k.Name = "select"; },
       "- name \"select\" is a word the database keeps for itself: choose another"},
      {"a name of the app", [](KindSpec& k) { k.One = "users"; },
       "- one \"users\" is a name the app already uses for something of its own: choose another"},
      {"a name ending in _grid", [](KindSpec& k) { k.Name = "notes_grid"; },
       "- name \"notes_grid\" may not end in _grid: a kind's grid is kept in files called that"},
      {"the names of another kind", [](KindSpec& k) { k.One = "company"; },
       "- the app already has companies: a new kind needs names of its own"},
      {"name and one the same", [](KindSpec& k) { k.One = "notes"; },
       "- name is the kind and one is one of them, so they differ (clients and client)"},
      {"an icon the kit lacks", [](KindSpec& k) { k.Icon = "star"; },
       "- icon \"star\" is not one of the kit's: box, people, list"},
      {"a first field that is not required", [](KindSpec& k) { k.Fields[0].Required = false; },
       "- the first field names each record (a client's name, an invoice's number), so it is text and required"},
      {"a list naming no field", [](KindSpec& k) { k.List = {"nope"}; },
       "- list names \"nope\", which is not one of the fields"},
      {"a list of seven", [](KindSpec& k) { k.List = {"name", "name", "name", "name", "name", "name", "name"}; },
       "- list shows at most 6 fields"},
  };
  for (const Case& c : cases) {
    // Built anew on every turn, as the changes would otherwise pile up from case to case.
    KindSpec k{"notes", "note", "Notes", "Note", "box", {Text("name", "Name", true)}, {}};
    c.change(k);
    const std::string got = Problems(k);
    // Acceptance is compared for equality, because HasSubstr with an empty string matches any text
    // and would let every refusal through.
    if (c.problem.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      // Looks for a part of the message, so a case does not break when the same change brings up a
      // second problem. The check after it holds the opening line and the start of the list.
      EXPECT_THAT(got, HasSubstr(c.problem)) << c.what;
      EXPECT_THAT(got, ::testing::StartsWith("this kind of thing cannot be made as described:\n- ")) << c.what;
    }
  }

  // An unknown type is one problem beside the field's others, and the first
  // field and the list are then not looked at.
  KindSpec k{"notes", "note", "Notes", "Note", "box", {Typed("Bad", "a<b", "colour")}, {"zzz"}};
  // The whole message is compared, which also proves that nothing else was reported. The three
  // lines come in the order name, label, type, and the known types are listed alphabetically.
  EXPECT_EQ(Problems(k),
            "this kind of thing cannot be made as described:\n"
            "- field 1 (Bad): its name must be lower-case words joined by underscores, at most 24 characters\n"
            "- field 1 (Bad): label must be a few words a person reads, at most 60 characters, without < > { } or `\n"
            "- field 1 (Bad): type \"colour\" is not one of choice, date, long_text, money, reference, text, yes_no");
  // A grid is given to a kind as it was made: its reserved names and its
  // stored list do not stop it.
  KindSpec made{
      "users", "user", "Users", "User", "box", {Text("name", "Name", true)}, {"a", "b", "c", "d", "e", "f", "g"}};
  // Seven list names are one more than a new kind may have, and not one of them is a field here.
  // With the grid flag both rules are passed over.
  EXPECT_EQ(Problems(made, true), "");
}

TEST_F(Kinds, NumbersTheNextMigration) {
  struct Case {
    std::vector<std::string> names;
    std::string next;
  };
  // The highest number decides, not the count or the first gap: 0001 and 0003 give 0004, and the
  // missing 0002 is not filled. README.txt has no number and is passed over. Four digits are a
  // minimum, so 9999 is followed by 10000, and an empty folder starts at 0001.
  for (const Case& c : std::vector<Case>{{{"0001_base.sql", "0003_notes.sql", "README.txt"}, "0004"},
                                         {{"0001_base.sql", "9999_last.sql"}, "10000"},
                                         {{}, "0001"}}) {
    // The expected number is part of the folder's name, which gives every case a folder of its own
    // (m0004, m10000, m0001).
    const std::string root = dir_ / ("m" + c.next);
    fs::create_directories(root + "/server/migrations");
    for (const std::string& n : c.names) Put(fmt::format("{}/server/migrations/{}", root, n), "");
    auto next = NextMigration(root);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, c.next);
  }
  // A missing migrations folder is an error, unlike an empty one.
  EXPECT_FALSE(NextMigration(dir_ / "none"));
}

TEST_F(Kinds, NamesThingsInGoAndForPeople) {
  // An acronym counts only as a whole word: id becomes ID, but ids becomes Ids. In lower camel
  // case the first word is small even when it is an acronym (apiKey), and later ones keep their
  // capitals (ownerID). The empty word between two underscores adds nothing.
  for (auto [name, pascal, camel] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"line_items", "LineItems", "lineItems"},
                                                                      {"api_key", "APIKey", "apiKey"},
                                                                      {"owner_id", "OwnerID", "ownerID"},
                                                                      {"url_path", "URLPath", "urlPath"},
                                                                      {"ids", "Ids", "ids"},
                                                                      {"a__b", "AB", "aB"}}) {
    EXPECT_EQ(Pascal(name), pascal) << name;
    EXPECT_EQ(LowerCamel(name), camel) << name;
  }
  // The first letter is lowered unless a capital follows it, so "CRM contacts" and "URL" stay as
  // they are, while a single "A" has nothing after it and becomes "a". The last two rows show that
  // letters outside ASCII follow the same rule.
  for (auto [text, lower] : std::vector<std::pair<std::string, std::string>>{{"Line items", "line items"},
                                                                             {"A", "a"},
                                                                             {"CRM contacts", "CRM contacts"},
                                                                             {"URL", "URL"},
                                                                             {"", ""},
                                                                             {"\xc3\x84rzte", "\xc3\xa4rzte"},
                                                                             {"\xc3\x84Z", "\xc3\x84Z"}}) {
    EXPECT_EQ(LowerFirst(text), lower) << text;
  }
  // The call is "grid" followed by the Pascal form of the name, acronyms included.
  EXPECT_EQ(GridCall("line_items"), "gridLineItems");
  EXPECT_EQ(GridCall("api_keys"), "gridAPIKeys");
}

TEST_F(Kinds, ListsAndSchemas) {
  struct Case {
    std::vector<FieldSpec> fields;
    std::vector<std::string> list;
    std::vector<std::string> listed;
  };
  FieldSpec amount = Typed("amount", "Amount", "money");
  amount.Currency = "EUR";
  FieldSpec status = Typed("status", "Status", "choice");
  status.Options = {"open", "done"};
  // The order matters to the default list, which takes the first four fields that can be columns.
  // Here notes is too long for one and is skipped, so name, status, due and amount fill the four
  // places and paid is left out.
  const std::vector<FieldSpec> six = {
      Text("name", "Name", true),     Typed("notes", "Notes", "long_text"), status, Typed("due", "Due", "date"), amount,
      Typed("paid", "Paid", "yes_no")};
  // A list that is given picks fields but does not order them: status, name, status comes back as
  // name, status, in the order of the fields and without the repeat.
  for (const Case& c : std::vector<Case>{{six, {}, {"name", "status", "due", "amount"}},
                                         {six, {"status", "name", "status"}, {"name", "status"}}}) {
    KindSpec k{"bills", "bill", "Bills", "Bill", "box", c.fields, c.list};
    auto data = bp_.Prepare(*project_, "sqlite", {}, false, k);
    ASSERT_TRUE(data) << data.error().Message();
    // The names kept for .kuv/kinds.json and the columns the templates see must agree in content
    // and order, so both are held against the same expectation.
    EXPECT_EQ(data->ListNames, c.listed);
    std::vector<std::string> columns;
    for (const auto& f : data->View["ListFields"]) columns.push_back(f["Name"].get<std::string>());
    EXPECT_EQ(columns, c.listed);
  }
  KindSpec notinlist{"bills", "bill", "Bills", "Bill", "box", six, {"notes"}};
  EXPECT_THAT(Problems(notinlist), HasSubstr("- list names \"notes\", which is too long to be a column: it is on each "
                                             "record's own screen"));

  auto data = bp_.Prepare(*project_, "sqlite", {Companies()}, false, Tasks());
  ASSERT_TRUE(data) << data.error().Message();
  const base::Json& v = data->View;
  // The schemas are text, not Json, and their keys are written in alphabetical order. The
  // reference appears under its column name company_id, and each description joins the field's
  // label to what its type says. Only name is listed as required, being the one required field.
  EXPECT_EQ(v["AddSchema"],
            R"({"properties":{"company_id":{"description":"Company: the id of one of the companies","type":"integer"},)"
            R"("due":{"description":"Due on: a day, written 2026-11-05","type":"string"},)"
            R"("name":{"description":"Name","type":"string"},"paid":{"description":"Paid","type":"boolean"},)"
            R"("status":{"description":"Status","enum":["open","done"],"type":"string"}},"required":["name"],)"
            R"("type":"object"})");
  // Differs from the schema for adding by the id property, and by requiring id alone: a change may
  // leave out even name, which a new record must have.
  EXPECT_EQ(v["ChangeSchema"],
            R"({"properties":{"company_id":{"description":"Company: the id of one of the companies","type":"integer"},)"
            R"("due":{"description":"Due on: a day, written 2026-11-05","type":"string"},)"
            R"("id":{"description":"Which one","type":"integer"},)"
            R"("name":{"description":"Name","type":"string"},"paid":{"description":"Paid","type":"boolean"},)"
            R"("status":{"description":"Status","enum":["open","done"],"type":"string"}},"required":["id"],)"
            R"("type":"object"})");
  // The field's type decides where it can be searched: choice, yes_no and reference become
  // filters, a date becomes a from and to pair, and text is covered by q. The from day is included
  // and the to day is not, so to find the one day 2026-11-05 the range runs from 2026-11-05 to
  // 2026-11-06. Every field gives two sort values, in the order of the fields.
  EXPECT_EQ(
      v["FindSchema"],
      R"({"properties":{"filters":{"additionalProperties":false,"properties":{)"
      R"("company_id":{"description":"Only those of these companies, by their ids","items":{"type":"integer"},"type":"array"},)"
      R"("paid":{"description":"Paid: yes, no, or both","items":{"enum":["yes","no"],"type":"string"},"type":"array"},)"
      R"("status":{"description":"Only those whose status is one of these","items":{"enum":["open","done"],"type":"string"},"type":"array"}},)"
      R"("type":"object"},)"
      R"("from":{"additionalProperties":false,"properties":{"due":{"description":"Due on: on or after this day, written 2026-11-05","type":"string"}},"type":"object"},)"
      R"("page":{"description":"Which page, from 1","minimum":1,"type":"integer"},)"
      R"("q":{"description":"Words to look for in its name; left out for all","type":"string"},)"
      R"("size":{"description":"How many to a page: 25 when left out, at most 100","maximum":100,"minimum":1,"type":"integer"},)"
      R"("sort":{"description":"The field it is sorted by, with - in front for the other way",)"
      R"("enum":["name","-name","status","-status","due","-due","paid","-paid","company_id","-company_id"],"type":"string"},)"
      R"("to":{"additionalProperties":false,"properties":{"due":{"description":"Due on: before this day, written 2026-11-05","type":"string"}},"type":"object"}},)"
      R"("type":"object"})");
  EXPECT_EQ(v["FindAbout"],
            "Finds tasks a page at a time, with how many there are in all: by words, by status, paid and company, by "
            "the days of its due on, sorted by any field. Each has an id, which changing or removing one needs.");
  EXPECT_EQ(v["Label"], "Tasks");
  // The scaffolded app has one migration, and Companies was only passed in as a known kind, not
  // made, so it has used up no number.
  EXPECT_EQ(v["Next"], "0002");
  // LabelColumn is the first field of the kind referred to, since that field names each record.
  EXPECT_EQ(
      v["ReferencedKinds"].dump(),
      R"([{"Name":"companies","Type":"Company","Types":"Companies","Label":"Companies","Lower":"companies","LabelColumn":"title"}])");
  EXPECT_FALSE(v["SelfReferenced"].get<bool>());
  // View fields keep the order of the request, so index 4 is the company reference. Its three
  // derived names are the column, the Go field and the key its label is read by.
  EXPECT_EQ(v["Fields"][4]["Column"], "company_id");
  EXPECT_EQ(v["Fields"][4]["Go"], "CompanyID");
  EXPECT_EQ(v["Fields"][4]["LabelKey"], "company_label");
  // Every type of the blueprint has an entry, false when no field uses it. A template may
  // therefore ask for any known type, while asking for an unknown one is an error.
  EXPECT_EQ(
      v["HasType"].dump(),
      R"({"choice":true,"date":true,"long_text":false,"money":false,"reference":true,"text":true,"yes_no":true})");

  // A reference to the kind itself is no other kind referred to.
  KindSpec tree{"folders", "folder", "Folders",
                "Folder",  "box",    {Text("name", "Name", true), Typed("parent", "Parent", "reference")},
                {}};
  // The known kinds passed below hold only companies, so this reference can be resolved only
  // against the kind being prepared.
  tree.Fields[1].To = "folders";
  auto self = bp_.Prepare(*project_, "sqlite", {Companies()}, false, tree);
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_TRUE(self->View["SelfReferenced"].get<bool>());
  EXPECT_TRUE(self->View["ReferencedKinds"].empty());
  EXPECT_EQ(self->View["Fields"][1]["To"]["Label"], "Folders");

  // No searched field: the words are "words".
  KindSpec plain{"days", "day", "Days", "Day", "box", {Text("name", "Name", true)}, {}};
  // Changes this test's own copy of the blueprint. The kind below has text fields only, so no
  // field is left to search.
  bp_.Types["text"].Searched = false;
  auto unsearched = bp_.Prepare(*project_, "sqlite", {}, false, plain);
  ASSERT_TRUE(unsearched);
  EXPECT_THAT(unsearched->View["FindSchema"].get<std::string>(),
              HasSubstr(R"("q":{"description":"Words to look for in its words; left out for all")"));
}

TEST_F(Kinds, MakesEveryFileAndRecordsTheKind) {
  // Made first because Tasks refers to it, and MakeKind looks for other kinds among those already
  // recorded. It also takes migration 0002, which is why tasks gets 0003 below.
  auto companies = MakeKind(*project_, "sqlite", Companies(), format_);
  ASSERT_TRUE(companies) << companies.error().Message();
  auto made = MakeKind(*project_, "sqlite", Tasks(), format_);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->SaveError);
  // The postgres entry is passed over without its template being read (the
  // fixture has none), and the grid is made with the kind.
  EXPECT_THAT(made->Paths, ElementsAre("server/migrations/0003_tasks.sql", "server/internal/store/tasks.go",
                                       "server/internal/store/tasks_grid.go", "server/internal/api/tasks.go",
                                       "web/src/pages/Tasks.tsx", "web/src/pages/TaskForm.tsx"));
  // The aligned columns come from gofmt, so this also shows that rendered Go is written in its
  // canonical layout. The date, the yes_no and the reference are all int64 in the struct.
  EXPECT_EQ(Get(Root() + "/server/internal/store/tasks.go"),
            "package store\n\n// Task is one of the app's tasks.\ntype Task struct {\n\tID        int64\n"
            "\tName      string\n\tStatus    string\n\tDue       int64\n\tPaid      int64\n\tCompanyID int64\n}\n\n"
            "const taskSelect = \"SELECT id, name, status, due, paid, company_id FROM tasks\"\n\n"
            "func scanTask() Task { return Task{} }\n");
  EXPECT_EQ(Get(Root() + "/web/src/pages/Tasks.tsx"),
            "import { Badge, Check, DateCell, Page, TextCell } from \"../kit\";\n\n"
            "export const title = \"Tasks\";\nexport const icon = \"list\";\n");
  // Column is sorted under C although it is written with "type" in front of it.
  EXPECT_EQ(Get(Root() + "/web/src/pages/TaskForm.tsx"),
            "import { Button, type Column, Page } from \"../kit\";\n\n"
            "export const title = \"Task\";\nexport const hasMoney = false;\n");
  // The file keeps the request, with the list already settled: tasks asked for none and gets its
  // first four fields, without company. Required, options and to appear only on the fields that
  // have them.
  EXPECT_EQ(Get(Root() + "/.kuv/kinds.json"), R"([
  {
    "name": "companies",
    "one": "company",
    "label": "Companies",
    "label_one": "Company",
    "icon": "people",
    "fields": [
      {
        "name": "title",
        "label": "Title",
        "type": "text",
        "required": true
      }
    ],
    "list": [
      "title"
    ]
  },
  {
    "name": "tasks",
    "one": "task",
    "label": "  Tasks ",
    "label_one": "Task",
    "icon": "list",
    "fields": [
      {
        "name": "name",
        "label": "Name",
        "type": "text",
        "required": true
      },
      {
        "name": "status",
        "label": "Status",
        "type": "choice",
        "options": [
          "open",
          "done"
        ]
      },
      {
        "name": "due",
        "label": "Due on",
        "type": "date"
      },
      {
        "name": "paid",
        "label": "Paid",
        "type": "yes_no"
      },
      {
        "name": "company",
        "label": "Company",
        "type": "reference",
        "to": "companies"
      }
    ],
    "list": [
      "name",
      "status",
      "due",
      "paid"
    ]
  }
])");
  // The file may be read and written by its owner only. The mask takes in all permission bits, so
  // any extra one fails the check.
  EXPECT_EQ(fs::status(Root() + "/.kuv/kinds.json").permissions() & fs::perms::all, fs::perms(0600));
  // Qualified because plain Kinds names the fixture's class inside these tests, not the function.
  auto kinds = workshop::Kinds(Root());
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 2U);
  EXPECT_EQ(kinds->at(1).Label, "  Tasks ");

  // The same kind again is refused whole, before any file is rendered.
  auto again = MakeKind(*project_, "sqlite", Tasks(), format_);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("- the app already has tasks: a new kind needs names of its own"));

  // A postgres app reads the postgres entry.
  auto data = bp_.Prepare(*project_, "postgres", {}, false, Companies());
  ASSERT_TRUE(data);
  // The filter wants every entry, so only the database can decide about the postgres one. Its
  // template is absent from the fixture, and the error naming it proves that Render tried to read
  // it.
  auto pg = bp_.Render(
      *project_, *data, [](const BlueprintFile&) { return true; }, "", format_);
  ASSERT_FALSE(pg);
  EXPECT_THAT(pg.error().Message(), HasSubstr("migration_pg.sql.tmpl"));
}

// Failures are set off at different stages: some entries fail while being rendered, one finds its
// path taken, and one is turned down only when it is written. After each, the app must hold the
// same set of files as before.
TEST_F(Kinds, WritesNothingWhenAnyFileFails) {
  struct Case {
    const char* what;
    std::string files;  // the blueprint's entries
    std::function<void()> before;
    std::string message;
    std::string refusal_kind;  // "-" when it is no refusal
  };
  // Two entries that succeed, put in front of the failing one in every case, so that there is work
  // to hold back or undo.
  const std::string ok = R"({"blueprint": "store.go.tmpl", "to": "server/internal/store/<% .Name %>.go"},
                            {"blueprint": "list.tsx.tmpl", "to": "web/src/pages/<% .Types %>.tsx"})";
  // Valid Go, so it passes the formatter and is refused only by the app's rules at the moment of
  // writing. By then the two entries before it have been written and have to be deleted again.
  Put(Root() + "/.kuv/blueprints/kind/main.go.tmpl", "package main\n\nfunc main() {}\n");
  Put(Root() + "/.kuv/blueprints/kind/broken.go.tmpl", "package store\n\nfunc <% .Type %>( {\n");
  Put(Root() + "/.kuv/blueprints/kind/asks.tmpl", "<% if .HasType.colour %>x<% end %>");
  Put(Root() + "/.kuv/blueprints/kind/hastypes.tmpl", "<% .HasType.money %> <% .HasType.text %>\n");
  const std::vector<Case> cases = {
      {"the rules refuse the third of five",
       ok + R"(, {"blueprint": "main.go.tmpl", "to": "server/cmd/<% .Name %>/main.go"},
               {"blueprint": "form.tsx.tmpl", "to": "web/src/pages/<% .Type %>Form.tsx"},
               {"blueprint": "hastypes.tmpl", "to": "web/src/<% .Name %>.txt"})",
       nullptr,
       "write server/cmd/notes/main.go: server/cmd/notes/main.go was not written, because it breaks the app's rules",
       "rules"},
      {"a path that is taken", ok + R"(, {"blueprint": "form.tsx.tmpl", "to": "web/src/pages/<% .Type %>Form.tsx"})",
       [this] { Put(Root() + "/web/src/pages/NoteForm.tsx", "mine\n"); },
       "web/src/pages/NoteForm.tsx already exists: a kind of thing called notes, or one like it, is in the app already",
       ""},
      {"Go that does not read", ok + R"(, {"blueprint": "broken.go.tmpl", "to": "server/internal/store/b.go"})",
       nullptr, "the blueprint broken.go.tmpl made Go that does not read: <standard input>:3:", "-"},
      {"a type the blueprint lacks", ok + R"(, {"blueprint": "asks.tmpl", "to": "web/a.txt"})", nullptr,
       "fill in the blueprint asks.tmpl: ", "-"},
      {"a path that does not parse", ok + R"(, {"blueprint": "asks.tmpl", "to": "web/<% if %>.txt"})", nullptr,
       "read the blueprint path: ", "-"},
      {"a template file that is missing", ok + R"(, {"blueprint": "gone.tmpl", "to": "web/gone.txt"})", nullptr,
       "read " + Root() + "/.kuv/blueprints/kind/gone.tmpl: ", "-"},
  };
  // Kept so that every case starts from the fixture's blueprint and replaces nothing but its list
  // of files.
  const std::string blueprint = Get(Root() + "/.kuv/blueprints/kind/blueprint.json");
  for (const Case& c : cases) {
    auto json = base::ParseJson(blueprint);
    ASSERT_TRUE(json);
    (*json)["files"] = *base::ParseJson("[" + c.files + "]");
    // MakeKind is given the project and not bp_, so it reads the blueprint from disk, and writing
    // the file is enough to change what it does.
    Put(Root() + "/.kuv/blueprints/kind/blueprint.json", json->dump());
    // Runs before the tree is taken, so that a file put in the way by the case counts as part of
    // the app and its survival is checked too.
    if (c.before) c.before();
    const auto tree = Tree(Root());
    KindSpec k{"notes", "note", "Notes", "Note", "box", {Text("name", "Name", true)}, {}};
    auto made = MakeKind(*project_, "sqlite", k, format_);
    ASSERT_FALSE(made) << c.what;
    // Only the start is compared, as the rest may be the words of gofmt, the template engine or
    // the system.
    EXPECT_THAT(made.error().Message(), ::testing::StartsWith(c.message)) << c.what;
    // Tells three outcomes apart: a refusal with a kind ("rules"), a refusal whose kind is empty,
    // and an error that is no refusal at all, shown as "-".
    auto refusal = RefusalOf(made.error());
    EXPECT_EQ(refusal ? refusal->Kind : "-", c.refusal_kind) << c.what;
    EXPECT_EQ(Tree(Root()), tree) << c.what;
    // Takes away the file one case put there. For the other cases there is nothing to remove, and
    // fs::remove then just returns false.
    fs::remove(Root() + "/web/src/pages/NoteForm.tsx");
  }
  // Asking for any type the blueprint has works, true or false.
  auto json = base::ParseJson(blueprint);
  (*json)["files"] = *base::ParseJson(R"([{"blueprint": "hastypes.tmpl", "to": "web/<% .Name %>.txt"}])");
  Put(Root() + "/.kuv/blueprints/kind/blueprint.json", json->dump());
  KindSpec k{"notes", "note", "Notes", "Note", "box", {Text("name", "Name", true)}, {}};
  ASSERT_TRUE(MakeKind(*project_, "sqlite", k, format_));
  // The kind has a single text field, so money is false and text is true.
  EXPECT_EQ(Get(Root() + "/web/notes.txt"), "false true\n");
}

TEST_F(Kinds, SortsKitPartsPastTypeOnlyImports) {
  auto data = bp_.Prepare(*project_, "sqlite", {Companies()}, false, Tasks());
  ASSERT_TRUE(data);
  // Sorted by the bare names Button, Column, Page. Were "type " part of the key, Column would land
  // behind Page, as small letters follow capitals in byte order.
  BlueprintFile plain{"x", "y", "", {"Page", "type Column", "Button"}, "", false};
  EXPECT_THAT(bp_.KitFor(*data, plain), ElementsAre("Button", "type Column", "Page"));
  // The entry's own parts are joined with those the field types name for a form, then sorted
  // together: five fields of five types bring five inputs here.
  BlueprintFile form{"x", "y", "", {"Page"}, "form", false};
  EXPECT_THAT(bp_.KitFor(*data, form), ElementsAre("DateInput", "Page", "RefPicker", "Select", "TextInput", "Toggle"));
  // A type need not name a part for every screen: the same five fields bring only Badge to the
  // record.
  BlueprintFile record{"x", "y", "", {}, "record", false};
  EXPECT_THAT(bp_.KitFor(*data, record), ElementsAre("Badge"));
}

TEST_F(Kinds, GivesAnOlderKindItsGrid) {
  auto none = AddKindGrid(*project_, "sqlite", "tasks", format_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "\"tasks\" is not a kind of thing made with app_new_kind; the kinds are: ");
  ASSERT_TRUE(MakeKind(*project_, "sqlite", Companies(), format_));
  ASSERT_TRUE(MakeKind(*project_, "sqlite", Tasks(), format_));
  // Read after both kinds are made, to show at the end that adding a grid leaves the list of kinds
  // as it was, byte for byte.
  const std::string kinds_before = Get(Root() + "/.kuv/kinds.json");
  const std::string store = Root() + "/server/internal/store/";

  // Returns the message for the caller to compare. The early return keeps an unexpected success
  // from asking the result for an error it does not have.
  auto refused = [&](std::string_view name) {
    auto r = AddKindGrid(*project_, "sqlite", name, format_);
    EXPECT_FALSE(r);
    if (r) return std::string();
    EXPECT_TRUE(RefusalOf(r.error())) << r.error().Message();
    return r.error().Message();
  };
  EXPECT_EQ(refused("notes"),
            "\"notes\" is not a kind of thing made with app_new_kind; the kinds are: companies, tasks");
  EXPECT_EQ(refused("tasks"), "server/internal/store/tasks_grid.go already exists: tasks has its grid already");

  // Without this file the app looks like one whose kind was made with no grid, the situation
  // AddKindGrid is for.
  fs::remove(store + "tasks_grid.go");
  // The grid function stands in a file of another name, so it can be found only by reading what
  // the store's files declare. The method above it is there to be passed over.
  Put(store + "hand.go",
      "package store\n\nfunc (t *Task) Save() {}\n\nfunc GridTasks(page int) []Task { return nil }\n");
  EXPECT_EQ(refused("tasks"),
            "tasks has a grid of its own already (GridTasks in server/internal/store/hand.go): its screens read that "
            "one, and app_kind_grid is for a kind with none");
  fs::remove(store + "hand.go");

  auto grid = AddKindGrid(*project_, "sqlite", "tasks", format_);
  ASSERT_TRUE(grid) << grid.error().Message();
  // One path only: the kind's store, api and screens are left alone.
  EXPECT_THAT(*grid, ElementsAre("server/internal/store/tasks_grid.go"));
  EXPECT_EQ(Get(store + "tasks_grid.go"),
            "package store\n\n// GridTasks pages through the tasks.\nfunc GridTasks(page int) []Task { return nil }\n");
  EXPECT_EQ(Get(Root() + "/.kuv/kinds.json"), kinds_before);

  // Without the kind's own store there is nothing to write a grid beside;
  // a store file that is not Go declares nothing.
  fs::remove(store + "tasks_grid.go");
  // The struct is never closed, so gofmt refuses the file and Task is not seen as declared. The
  // grid file had to go first, or the answer would be that it already exists.
  Put(store + "tasks.go", "package store\n\ntype Task struct {\n");
  EXPECT_EQ(refused("tasks"),
            "tasks is one of the app's kinds, but its own code is not in the app (Task is declared nowhere in "
            "server/internal/store): a grid is written beside a kind's store, so make the kind again with "
            "app_new_kind");
}

TEST_F(Kinds, ReadsDeclarationsOfGo) {
  struct Case {
    const char* src;
    std::set<std::string> declared;
  };
  // A method is listed under its receiver's type, without the star or the type parameters, and a
  // receiver with no name works too. Neither init nor the blank name is listed, as no other code
  // can refer to them. Each name in a const group counts, a func inside an expression does not,
  // and a source gofmt refuses gives an empty set.
  const std::vector<Case> cases = {
      {"package store\n\nfunc (c *Client) Save() {}\n", {"Client.Save"}},
      {"package store\n\ntype List[T any] []T\n\nfunc (l List[T]) Len() int { return len(l) }\n", {"List", "List.Len"}},
      {"package store\n\nfunc (m *Map[K, V]) Get() {}\n\nfunc (Plain) Name() {}\n", {"Map.Get", "Plain.Name"}},
      {"package store\n\nfunc init() {}\n\nvar _, kept = 1, 2\n\nconst (\n\ta = 1\n\tb\n)\n\nfunc F() {}\n",
       {"kept", "a", "b", "F"}},
      {"package store\n\nimport \"fmt\"\n\nvar x = fmt.Sprint(func() {})\n", {"x"}},
      {"package store\n\nfunc Broken( {\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GoDeclared(c.src, format_), c.declared) << c.src;
  EXPECT_EQ(ReceiverName({"c", "*", "Client"}), "Client");
  // Go allows methods only on types of the same package, so a receiver written with a package name
  // gives no type.
  EXPECT_EQ(ReceiverName({"c", "pkg", ".", "T"}), "");
}

TEST_F(Kinds, ListsTheKitsParts) {
  EXPECT_THAT(KitParts(Root()), ElementsAre("Button", "DataGrid"));
  // Covers an export spread over several lines, a renamed part, a name exported twice and one that
  // is only a type.
  Put(Root() + "/web/src/kit/index.ts",
      "export {\n  Page,\n  Card as Box,\n} from './a';\nexport { Page } from './b';\nexport { type T } from './c';\n");
  // Parts come in the order of the file, the rename is kept whole and the repeat stays in. The
  // type export is left out.
  EXPECT_THAT(KitParts(Root()), ElementsAre("Page", "Card as Box", "Page"));
  fs::remove(Root() + "/web/src/kit/index.ts");
  // A missing index gives no parts rather than an error.
  EXPECT_TRUE(KitParts(Root()).empty());
}

TEST_F(Kinds, LoadsOnlyWhatIsThere) {
  EXPECT_EQ(bp_.Dir, Root() + "/.kuv/blueprints/kind");
  // Here the keys keep the order they have in the blueprint, type first, unlike in the finished
  // schemas, where they are sorted.
  EXPECT_EQ(bp_.Types.at("date").Schema.dump(), R"({"type":"string","description":"a day, written 2026-11-05"})");
  auto none = workshop::Kinds(Root());
  // An app that has no kinds yet has no kinds.json, so a missing file must succeed with an empty
  // list.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Valid JSON with a number where a name belongs: it must fail as an error and not pass as an
  // empty list, which would make the app's kinds look as if there were none.
  Put(Root() + "/.kuv/kinds.json", "[{\"name\": 3}]");
  auto bad = workshop::Kinds(Root());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("read the app's kinds of things: "));
  // Again JSON that parses but has the wrong shape, a string in place of the list of icons. The
  // error names the file, so that its owner can find it.
  Put(Root() + "/.kuv/blueprints/kind/blueprint.json", "{\"icons\": \"box\"}");
  auto undecoded = LoadBlueprint(Root());
  ASSERT_FALSE(undecoded);
  EXPECT_THAT(undecoded.error().Message(),
              ::testing::StartsWith("read " + Root() + "/.kuv/blueprints/kind/blueprint.json: "));
  // With the folder gone the answer is no longer a read error with a path but advice for an app
  // that never had a blueprint.
  fs::remove_all(Root() + "/.kuv/blueprints");
  auto missing = LoadBlueprint(Root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "this app was made before kinds of things could be added this way: write them by hand, as its guide shows");
}

// Agent text in generated code reads back as the same text: Go's own
// strconv for goquote, Node's JSON.parse for tsquote.
TEST(CodeQuotes, ReadBackAsTheSameText) {
  // Each text holds something that could end or bend a literal: the three kinds of quote, a
  // backslash, the template's own closing mark, a script tag, the line separator U+2028, bytes
  // that are not UTF-8, and control characters.
  const std::vector<std::string> texts = {"it's",
                                          "say \"hi\"",
                                          "back\\slash",
                                          "a `raw` one",
                                          "50%> off",
                                          "</script><script>",
                                          "line\xe2\x80\xa8sep",
                                          "bad \xff\xfe utf-8",
                                          "tab\tnew\nline\x01"};
  testing::TempDir dir;
  std::string go = "package main\n\nimport \"fmt\"\n\nfunc main() {\n";
  std::string json_lines;
  std::vector<std::string> go_want, ts_want;
  for (const std::string& t : texts) {
    auto lit = RenderTemplate("t", "<% goquote .T %>", base::Json{{"T", t}});
    ASSERT_TRUE(lit) << lit.error().Message();
    // The program prints each text in hex, so one text is one line of plain letters even when it
    // holds a line break or broken bytes.
    go += "\tfmt.Printf(\"%x\\n\", " + *lit + ")\n";
    go_want.push_back(base::HexEncode(t));
    auto ts = RenderTemplate("t", "<% tsquote .T %>", base::Json{{"T", t}});
    ASSERT_TRUE(ts);
    // With no raw "<" in the literal, the text "</script>" cannot close a script element in a page
    // that contains the code.
    EXPECT_EQ(ts->find('<'), std::string::npos) << *ts;
    EXPECT_EQ(ts->find("\xe2\x80\xa8"), std::string::npos) << *ts;
    // One literal to a line works because line breaks inside a text are escaped, so the file can
    // be split on real ones.
    json_lines += *ts + "\n";
    std::string sound;  // invalid bytes become U+FFFD, one for each
    // DecodeRune gives the length of the character at i, or 0 where the bytes are not valid.
    // Moving on by a single byte then makes \xff\xfe two replacement characters, not one. The Go
    // side expects the raw bytes instead, since its literals can carry them.
    for (size_t i = 0; i < t.size();) {
      char32_t r = 0;
      const size_t n = base::DecodeRune(t, i, r);
      if (n == 0) {
        base::AppendRune(sound, 0xFFFD);
        i++;
      } else {
        sound.append(t, i, n);
        i += n;
      }
    }
    ts_want.push_back(base::HexEncode(sound));
  }
  go += "}\n";
  Put(dir / "main.go", go);
  Put(dir / "lines.json", json_lines);
  const std::string& d = dir.Path();
  // A missing go fails the test but does not end it, so the node half still runs and reports for
  // itself.
  if (std::system("go version >/dev/null 2>&1") == 0) {
    // The build cache is kept in the test's own folder, so the run does not depend on a home
    // directory. Error output is joined in, so a literal that does not compile shows up in the
    // comparison. The output ends with a line break, and splitting it leaves one empty string at
    // the end, which is added to the expected list.
    EXPECT_EQ(base::Split(Shell(fmt::format("cd '{}' && GOCACHE='{}/gocache' go run main.go 2>&1", d, d)), "\n"), [&] {
      auto w = go_want;
      w.emplace_back("");
      return w;
    }());
  } else {
    ADD_FAILURE() << "go is not installed (scripts/install-deps installs golang-go)";
  }
  // The shell gets this program in double quotes, so it may use only single quotes inside. The
  // test for an empty line skips the one after the last line break, which JSON.parse would reject.
  const std::string node =
      "const fs=require('fs');for(const l of fs.readFileSync(process.argv[1],'utf8').split('\\n'))"
      "if(l)console.log(Buffer.from(JSON.parse(l),'utf8').toString('hex'))";
  if (std::system("node --version >/dev/null 2>&1") == 0) {
    auto want = ts_want;
    want.emplace_back("");
    // With -e node has no script file, so the path given here is process.argv[1]. A literal that
    // JSON.parse cannot read ends the program with an error text, which then stands in the output
    // in place of the hex.
    EXPECT_EQ(base::Split(Shell(fmt::format("node -e \"{}\" '{}/lines.json' 2>&1", node, d)), "\n"), want);
  } else {
    ADD_FAILURE() << "node is not installed";
  }
}

}  // namespace
}  // namespace kuv::workshop
