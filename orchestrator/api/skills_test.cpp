// The skills group on the test database, through the real route tree:
// packages uploaded many at a time (hostile ones among them), the skills
// screen, drafts and their refusals, files read and downloaded, and who may
// call what.
#include <algorithm>
#include <cstring>

#include "api/api_test_util.h"
#include "app/knowledge.h"
#include "base/json.h"
#include "testing/result.h"
#include "ziparchive/zipwriter.h"

namespace kuv::api {
namespace {

using testutil::APITest;
using ziparchive::testkit::Zip;

// SkillsForm writes it between the parts and Upload names it in the default content type, so both
// must use the same text. The "broken form" case further down spells it out by hand and has to
// follow a change made here.
constexpr std::string_view kSkillsBoundary = "sk1llB0und";

// The name in the front matter is set apart from the folder the manifest is packed in. Package
// keeps the two equal, and the "renamed.zip" row makes them differ to get a refusal.
std::string Manifest(const std::string& name, const std::string& body = "# Steps\nTidy the notes.\n") {
  return "---\nname: " + name + "\ndescription: Tidy meeting notes into actions.\n---\n\n" + body;
}

// Later tests compare against the exact text of references/style.md, both as the answer of a
// download and as an edit that changes nothing. Altering "Short lines." here breaks them.
std::string Package(const std::string& name) {
  return Zip({{name + "/SKILL.md", Manifest(name)}, {name + "/references/style.md", "# Style\nShort lines.\n"}});
}

// A form of "file" parts, one per (file name, bytes).
std::string SkillsForm(const std::vector<std::pair<std::string, std::string>>& files) {
  // Names and bytes go in as they are, without escaping, so a file name must hold no quote and the
  // data must not hold the boundary.
  std::string out;
  for (const auto& [name, data] : files) {
    out += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
        "Content-Type: application/zip\r\n\r\n{}\r\n",
        kSkillsBoundary, name, data);
  }
  // With no files the closing delimiter is the whole body, which is a valid form of no parts.
  return out + fmt::format("--{}--\r\n", kSkillsBoundary);
}

// A streamed body handed out in small pieces; past `limit` it fails the way
// the server's reader does.
class PiecedBody : public BodyReader {
 public:
  // The limit counts bytes handed out over all reads together, not the size of one piece.
  PiecedBody(std::string body, size_t limit) : body_(std::move(body)), limit_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Fails only when the limit is reached and bytes are left over. With limit 100 and a body of
    // 300, the first read gives at most 100 bytes, and once 100 are out the next read fails; a
    // body of exactly 100 ends normally, because nothing is left.
    if (at_ >= limit_ && at_ < body_.size()) return base::Fail(ErrBodyTooLarge);
    // The smallest of four bounds: the caller's buffer, a 4096 byte piece, the rest of the body
    // and the rest up to the limit. The inner min keeps the unsigned subtraction from wrapping
    // round. Small pieces also make the form parser meet delimiters and headers cut in two between
    // reads.
    n = std::min({n, size_t{4096}, body_.size() - at_, limit_ - std::min(limit_, at_)});
    std::memcpy(buf, body_.data() + at_, n);
    at_ += n;
    // Zero comes back once the body is used up, and that is how its end is told.
    return n;
  }

 private:
  std::string body_;
  size_t limit_;
  size_t at_ = 0;
};

// Two workspaces stand side by side: requests act in ws through the administrator's token, and
// other holds things those requests must not reach.
class SkillsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    // Has to run before any test body, since the tests read the ids of both workspaces and of the
    // administrator from these members.
    SetUpAdministrator(ws, other, admin, "main", "other", true);
  }

  // Builds the request by hand and gives it straight to the router, so the streamed body and its
  // limit are in the test's hands. An empty `as` stands for the administrator, so an empty token
  // cannot be sent this way. The default limit is 101 * 1024 * 1024 bytes, well above the 21 MiB
  // package of the first test.
  Answer Upload(std::string body, const std::string& as = "", size_t limit = 105906176,
                std::string content_type = fmt::format("multipart/form-data; boundary={}", kSkillsBoundary)) {
    Request req;
    req.Raw.method(http::verb::post);
    req.Raw.target("/v1/skills");
    // Both the raw target and Path are set, since no server has parsed this request.
    req.Path = "/v1/skills";
    req.Raw.insert("Authorization", "Bearer " + (as.empty() ? admin_token : as));
    req.Raw.insert("Content-Type", content_type);
    req.RemoteAddr = "127.0.0.1:50000";
    // The limit travels with the body, so a case can run past it with a small form instead of
    // sending more than 100 MB.
    req.Body = std::make_shared<PiecedBody>(std::move(body), limit);
    Response res;
    router->Serve(req, res);
    return {res.Status, res.Header, res.Body};
  }

  // Imports one good package into the workspace through the API.
  model::Skill Imported(const std::string& name) {
    // The ASSERT macros need a function that returns void, so a failed import is recorded here and
    // the test goes on with whatever `s` holds.
    auto r = Upload(SkillsForm({{name + ".zip", Package(name)}}));
    EXPECT_EQ(r.status, http::status::ok) << r.body;
    model::Skill s;
    EXPECT_OK(model::FromJson(r.Json()["results"][0]["skill"], s));
    return s;
  }

  // An answer without "fields" gives an empty object, so a lookup with a default yields "" and the
  // comparison fails with a readable message instead of throwing.
  static base::Json FieldsOf(const Answer& r) { return r.Json().value("fields", base::Json::object()); }

  model::Workspace ws, other;
  model::User admin;
};

TEST_F(SkillsTest, ImportTableKeepsOrderAndRefusesHostilePackages) {
  // 22020096 bytes that are no zip at all. The test asks just that this entry is refused and that
  // the ones after it are still handled, not which reason is given.
  const std::string big(21 * 1024 * 1024, 'x');
  // All five go in one form, so a refusal in the middle must not stop the rest. The second package
  // holds a path that climbs two levels from a folder one level deep and so lands above the root;
  // the last one repeats the first.
  auto r = Upload(SkillsForm({
      {"tidy-notes.zip", Package("tidy-notes")},
      {"escape.zip", Zip({{"tidy-notes/SKILL.md", Manifest("tidy-notes")}, {"tidy-notes/../../etc/cron", "x"}})},
      {"huge.zip", big},
      {"renamed.zip", Zip({{"other-name/SKILL.md", Manifest("tidy-notes")}})},
      {"again.zip", Package("tidy-notes")},
  }));
  // The request as a whole succeeds although three packages are refused, as refusals are told per
  // row.
  ASSERT_EQ(r.status, http::status::ok) << r.body;
  const auto results = r.Json()["results"];
  // Fatal, because the loop below indexes rows 0 to 4.
  ASSERT_EQ(results.size(), 5u);
  struct Want {
    std::string file, status;
    bool has_skill;
  } want[] = {{"tidy-notes.zip", "imported", true},
              {"escape.zip", "refused", false},
              {"huge.zip", "refused", false},
              {"renamed.zip", "refused", false},
              {"again.zip", "unchanged", true}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(results[i]["file"], want[i].file);
    EXPECT_EQ(results[i]["status"], want[i].status);
    EXPECT_EQ(results[i].contains("skill"), want[i].has_skill);
    // A row carries a reason exactly when it is refused, and in this table those are the rows
    // without a skill.
    EXPECT_EQ(results[i].contains("reason"), want[i].status == "refused") << results[i].dump();
  }
  EXPECT_NE(results[1]["reason"].get<std::string>().find("outside"), std::string::npos) << results[1];
  // The repeated package answers with the skill already there, not with a second one of the same
  // name.
  EXPECT_EQ(results[0]["skill"]["id"], results[4]["skill"]["id"]);
  auto skills = st->Skills().Skills(ctx, ws.ID);
  ASSERT_OK(skills);
  // Five packages leave one skill with one version: the refused ones stored nothing and the
  // unchanged one added no version.
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0].Versions, 1);
  // Nothing of it reached the other workspace.
  EXPECT_TRUE(st->Skills().Skills(ctx, other.ID)->empty());
}

TEST_F(SkillsTest, UploadRefusalsNameTheFileField) {
  std::vector<std::pair<std::string, std::string>> many;
  // 51 different names, one more than is allowed. They differ so that the 50 sent at the end count
  // as separate packages.
  for (int i = 0; i < 51; ++i) many.push_back({fmt::format("s{}.zip", i), Package(fmt::format("skill-{}", i))});
  // The answers are made while the array is filled, so all five uploads have run before the loop
  // starts. The last one has a limit of 100 bytes, which already ends inside the headers of its
  // first part.
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
  } cases[] = {
      {"51 packages", Upload(SkillsForm(many)), "Up to 50 packages at a time, and that was 51."},
      {"no file part", Upload(fmt::format("--{}--\r\n", kSkillsBoundary)), "Choose a skill package to import."},
      {"not a form", Upload("{}", "", 105906176, "application/json"), "That was not an uploaded file."},
      {"broken form", Upload("--sk1llB0und\r\nno headers end"), "That was not an uploaded file."},
      {"body past the bound", Upload(SkillsForm({{"a.zip", Package("a-skill")}}), "", 100),
       "One import may carry up to 100 MB, and that was more."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, http::status::bad_request) << c.answer.body;
    EXPECT_EQ(FieldsOf(c.answer).value("file", ""), c.text) << c.answer.body;
  }
  // Covers all five cases at once: the form of 51 was refused whole, and its first 50 were not
  // kept.
  EXPECT_TRUE(st->Skills().Skills(ctx, ws.ID)->empty());
  // Takes the list from 51 to 50, the largest number that passes.
  many.pop_back();
  auto fifty = Upload(SkillsForm(many));
  ASSERT_EQ(fifty.status, http::status::ok) << fifty.body;
  EXPECT_EQ(fifty.Json()["results"].size(), 50u);
}

TEST_F(SkillsTest, ViewChoosesTheAskedOrLiveVersionAndReadsTheManifest) {
  // With no skills the screen still gets all its keys, as empty lists, zeros or null, so a client
  // need not test for absent ones.
  auto empty = Send(http::verb::get, "/v1/skills/view");
  ASSERT_EQ(empty.status, http::status::ok) << empty.body;
  EXPECT_EQ(empty.Json(), (base::Json{{"skills", base::Json::array()},
                                      {"skill_id", 0},
                                      {"skill", nullptr},
                                      {"versions", base::Json::array()},
                                      {"version_id", 0},
                                      {"files", base::Json::array()},
                                      {"sections", base::Json::array()},
                                      {"manifest", nullptr}}));

  // "alpha-notes" is both the earlier import and the first by name, so the cases below do not
  // settle which of the two orders makes it the default.
  auto first = Imported("alpha-notes");
  auto second = Imported("beta-notes");
  // The draft belongs to the second skill and leaves its live version alone: a query without a
  // version must still give the ActiveVersionID read before this request.
  auto draft = Send(http::verb::post, fmt::format("/v1/skills/{}/versions", second.ID),
                    {{"edits", {{{"path", "references/style.md"}, {"text", "# Style\nLong lines.\n"}}}}});
  ASSERT_EQ(draft.status, http::status::created) << draft.body;
  const int64_t draft_id = draft.Json()["version"]["id"];
  EXPECT_EQ(draft.Json()["changed"], base::Json::array({"references/style.md"}));
  EXPECT_EQ(draft.Json()["version"]["change_summary"], "edited references/style.md");

  // A skill of another workspace: the first skill is shown.
  auto foreign =
      a->Library->ImportSkills(ctx, other.ID, {{"x.zip", Package("gamma-notes"), 0}}, model::Actor{admin.ID, "a"});
  ASSERT_OK(foreign);
  struct Case {
    std::string query;
    int64_t skill, version;
  } cases[] = {
      {"", first.ID, first.ActiveVersionID},
      {fmt::format("?skill={}", (*foreign)[0].Skill->ID), first.ID, first.ActiveVersionID},
      {fmt::format("?skill={}", second.ID), second.ID, second.ActiveVersionID},
      {fmt::format("?skill={}&version={}", second.ID, draft_id), second.ID, draft_id},
      // A version of another skill: the live one.
      {fmt::format("?skill={}&version={}", second.ID, first.ActiveVersionID), second.ID, second.ActiveVersionID},
  };
  // An id that does not fit is not an error on this screen. A foreign skill falls back to the
  // first one, and a version of another skill falls back to the live version of the skill asked
  // for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Send(http::verb::get, "/v1/skills/view" + c.query);
    ASSERT_EQ(r.status, http::status::ok) << r.body;
    auto o = r.Json();
    // Alpha and beta; gamma of the other workspace must not be listed.
    EXPECT_EQ(o["skills"].size(), 2u);
    EXPECT_EQ(o["skill_id"], c.skill);
    EXPECT_EQ(o["skill"]["id"], c.skill);
    EXPECT_EQ(o["version_id"], c.version);
    ASSERT_EQ(o["files"].size(), 2u);
    // The list names the files without their contents. Just the manifest comes with its text.
    for (const auto& f : o["files"]) EXPECT_FALSE(f.contains("text")) << f;
    EXPECT_FALSE(o["sections"].empty());
    EXPECT_EQ(o["manifest"]["path"], "SKILL.md");
    EXPECT_NE(o["manifest"]["text"].get<std::string>().find("Tidy the notes."), std::string::npos);
  }
}

TEST_F(SkillsTest, DraftsAreRefusedInThePersonsWords) {
  auto s = Imported("tidy-notes");
  const std::string path = fmt::format("/v1/skills/{}/versions", s.ID);
  // The depth of the braces matters: the inner pair makes one object and the pair around it a list
  // of one. With one pair fewer, "edits" would be an object.
  auto edit = [](const std::string& file, const std::string& text) {
    return base::Json{{"edits", {{{"path", file}, {"text", text}}}}};
  };
  // Gives the skill a second version that says "Long lines.", which the last case of the table
  // starts from.
  auto changed = Send(http::verb::post, path, edit("references/style.md", "# Style\nLong lines.\n"));
  ASSERT_EQ(changed.status, http::status::created) << changed.body;

  struct Case {
    std::string name;
    base::Json body;
    std::string text;
  } cases[] = {
      {"no edits", base::Json{{"edits", base::Json::array()}}, "Nothing was edited."},
      {"blank path", edit("  ", "x"), "An edit has no file."},
      {"same text", edit("references/style.md", "# Style\nShort lines.\n"),
       "nothing changed, so there is nothing to save"},
      {"a path not in the version", edit("notes.md", "x"), "\"notes.md\" is not in this version"},
      // From the draft back to the text of version 1.
      {"an older version again",
       base::Json{{"from", changed.Json()["version"]["id"]},
                  {"edits", {{{"path", "references/style.md"}, {"text", "# Style\nShort lines.\n"}}}}},
       "that is what version 1 already says, so nothing was saved"},
  };
  // The "same text" case sends the words of version 1 without a "from" and is told that nothing
  // changed. So an edit starts from the live version by default, not from the newer draft.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(http::verb::post, path, c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << r.body;
    EXPECT_EQ(FieldsOf(r).value("edits", ""), c.text) << r.body;
  }

  // Another workspace's skill, or a start that is not this skill's: missing.
  auto foreign =
      a->Library->ImportSkills(ctx, other.ID, {{"x.zip", Package("tidy-notes"), 0}}, model::Actor{admin.ID, "a"});
  ASSERT_OK(foreign);
  const auto foreign_skill = *(*foreign)[0].Skill;
  EXPECT_EQ(
      Send(http::verb::post, fmt::format("/v1/skills/{}/versions", foreign_skill.ID), edit("references/style.md", "y"))
          .status,
      http::status::not_found);
  // The path names the caller's own skill while "from" is a version of the foreign one. Both have
  // to belong together, and the answer is the same 404 as for an id that does not exist.
  EXPECT_EQ(
      Send(http::verb::post, path,
           {{"from", foreign_skill.ActiveVersionID}, {"edits", {{{"path", "references/style.md"}, {"text", "y"}}}}})
          .status,
      http::status::not_found);

  // A draft is thrown away once; the live version never.
  const std::string draft = fmt::format("{}/{}", path, changed.Json()["version"]["id"].get<int64_t>());
  EXPECT_EQ(Send(http::verb::delete_, draft).status, http::status::no_content);
  EXPECT_EQ(Send(http::verb::delete_, draft).status, http::status::not_found);
  // The live version gets the same 404 as a draft that is gone, so this route does not take it
  // away.
  EXPECT_EQ(Send(http::verb::delete_, fmt::format("{}/{}", path, s.ActiveVersionID)).status, http::status::not_found);
}

TEST_F(SkillsTest, FilesAreReadAndDownloadedNeverAsPages) {
  auto s = Imported("tidy-notes");
  auto files = st->Skills().Files(ctx, ws.ID, s.ActiveVersionID);
  ASSERT_OK(files);
  // Relies on SKILL.md being listed first; the assertion on the path guards that order.
  const auto& style = (*files)[1];
  ASSERT_EQ(style.Path, "references/style.md");

  auto json = Send(http::verb::get, fmt::format("/v1/skill-files/{}", style.ID));
  ASSERT_EQ(json.status, http::status::ok) << json.body;
  EXPECT_EQ(json.Json()["text"], "# Style\nShort lines.\n");

  auto raw = Send(http::verb::get, fmt::format("/v1/skill-files/{}/download", style.ID));
  ASSERT_EQ(raw.status, http::status::ok) << raw.body;
  EXPECT_EQ(raw.body, "# Style\nShort lines.\n");
  // Together these three headers keep a browser from showing an uploaded file as a page of this
  // site: a neutral type, no guessing of another one, and saving instead of opening.
  EXPECT_EQ(raw.header[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(raw.header["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(raw.header[http::field::content_disposition], "attachment");

  // A file of the other workspace is missing.
  auto as_other =
      a->Library->ImportSkills(ctx, other.ID, {{"x.zip", Package("x-notes"), 0}}, model::Actor{admin.ID, "a"});
  ASSERT_OK(as_other);
  // These ids are valid in the other workspace. Asked for from ws, both routes answer as if they
  // did not exist.
  auto foreign_files = st->Skills().Files(ctx, other.ID, (*as_other)[0].Skill->ActiveVersionID);
  ASSERT_OK(foreign_files);
  EXPECT_EQ(Send(http::verb::get, fmt::format("/v1/skill-files/{}", (*foreign_files)[0].ID)).status,
            http::status::not_found);
  EXPECT_EQ(Send(http::verb::get, fmt::format("/v1/skill-files/{}/download", (*foreign_files)[0].ID)).status,
            http::status::not_found);
}

TEST_F(SkillsTest, UpdateChecksAndDelete) {
  auto s = Imported("tidy-notes");
  const std::string path = fmt::format("/v1/skills/{}", s.ID);
  // The lengths are one past the bound, 256 against 255 and 1025 against 1024. Those two rows send
  // a good status, so the named field is the one thing wrong.
  struct Case {
    base::Json body;
    std::string field, text;
  } cases[] = {
      {{{"status", "archived"}}, "status", "A skill is either active or disabled."},
      {{{"status", "active"}, {"title", std::string(256, 'a')}}, "title", "A name can be at most 255 characters."},
      {{{"status", "active"}, {"description", std::string(1025, 'a')}},
       "description",
       "A description can be at most 1024 characters."},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::put, path, c.body);
    EXPECT_EQ(r.status, http::status::bad_request) << r.body;
    EXPECT_EQ(FieldsOf(r).value(c.field, ""), c.text) << r.body;
  }
  // 255 characters as sent, most of two bytes each, pass and are trimmed.
  std::string title;
  // 252 letters with two spaces before and one after make 255 characters as sent, but 507 bytes. A
  // bound counted in bytes would refuse this title.
  for (int i = 0; i < 252; ++i) title += "é";
  auto ok = Send(http::verb::put, path, {{"status", "disabled"}, {"title", "  " + title + " "}});
  ASSERT_EQ(ok.status, http::status::ok) << ok.body;
  EXPECT_EQ(ok.Json()["title"], title);
  EXPECT_EQ(ok.Json()["status"], "disabled");

  // The skill is disabled by now and its title holds no "tidy", yet the search must find it, so
  // neither the status nor the new title decides.
  auto search = Send(http::verb::get, "/v1/skills/search?q=tidy");
  ASSERT_EQ(search.status, http::status::ok) << search.body;
  EXPECT_EQ(search.Json().size(), 1u);
  // %20 decodes to a single space. A blank query gives an empty list and not every skill.
  EXPECT_EQ(Send(http::verb::get, "/v1/skills/search?q=%20").Json(), base::Json::array());

  EXPECT_EQ(Send(http::verb::delete_, path).status, http::status::no_content);
  EXPECT_EQ(Send(http::verb::delete_, path).status, http::status::not_found);
}

TEST_F(SkillsTest, EveryRouteNeedsItsOwnPermission) {
  auto s = Imported("tidy-notes");
  auto viewer = MakeUser("viewer@example.com", "pw-viewer-1", {ws.ID});
  // The one right given, so a route that passes for this user asks for no more than viewing.
  ASSERT_NO_FATAL_FAILURE(Grant(ws.ID, viewer.ID, {"skills:view"}));
  const std::string viewer_token = SignIn("viewer@example.com", "pw-viewer-1").first;
  auto files = st->Skills().Files(ctx, ws.ID, s.ActiveVersionID);
  ASSERT_OK(files);
  // The writing rows are sent without a usable body, and the version id 1 need not be a draft of
  // this skill. They must still give 403, which shows the permission is checked before the body or
  // the id is looked at.
  struct Case {
    http::verb method;
    std::string path;
    bool viewer_may;
  } cases[] = {
      {http::verb::get, "/v1/skills/view", true},
      {http::verb::get, "/v1/skills/search?q=tidy", true},
      {http::verb::get, fmt::format("/v1/skill-files/{}", (*files)[0].ID), true},
      {http::verb::get, fmt::format("/v1/skill-files/{}/download", (*files)[0].ID), true},
      {http::verb::put, fmt::format("/v1/skills/{}", s.ID), false},
      {http::verb::post, fmt::format("/v1/skills/{}/versions", s.ID), false},
      {http::verb::delete_, fmt::format("/v1/skills/{}/versions/1", s.ID), false},
      {http::verb::delete_, fmt::format("/v1/skills/{}", s.ID), false},
  };
  // None of the calls may change anything, so the skill is still there for the later rows. An
  // unknown token gives 401, a known user without the right 403.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Send(c.method, c.path, nullptr, "no-such-token").status, http::status::unauthorized);
    auto r = Send(c.method, c.path, nullptr, viewer_token);
    if (c.viewer_may) {
      EXPECT_EQ(r.status, http::status::ok) << r.body;
    } else {
      EXPECT_EQ(r.status, http::status::forbidden) << r.body;
    }
  }
  // Stands apart from the table because an import needs a streamed form, which Upload sends.
  EXPECT_EQ(Upload(SkillsForm({{"a.zip", Package("a-skill")}}), viewer_token).status, http::status::forbidden);
}

}  // namespace
}  // namespace kuv::api
