/*
 * Exercises the skill store from end to end: packages go in through Import, Learn or Draft, and
 * the tests read back the skill with its versions, files and sections, with a few raw table counts
 * where the API would not show a detail. Package() builds the input, and its tag decides whether
 * two packages count as the same content, so a repeated tag stands for a repeated import. The
 * tests keep the ID of the live version and check which later calls store a version, which move
 * the live one and which are refused.
 */
#include "store/sqlstore/content_test_util.h"

namespace kuv::store::sqlstore::contenttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A package as the reader hands it over; `tag` makes its fingerprint and
// its title.
model::SkillPackage Package(const std::string& name, const std::string& tag) {
  model::SkillPackage p;
  p.Name = name;
  p.Title = "Title " + tag;
  p.Description = "Description " + tag;
  // 63 fixed characters and one from the tag make a 64-character fingerprint. Since just the first
  // character of the tag is used, tags must differ there to count as different packages: "1" and
  // "10" would give the same fingerprint.
  p.SHA256 = std::string(63, 'a') + tag.substr(0, 1);
  model::PackageFile manifest;
  manifest.Path = "SKILL.md";
  manifest.FileType = "skill";
  manifest.MIMEType = "text/markdown";
  manifest.Text = "# " + tag + "\nbody";
  manifest.Size = static_cast<int64_t>(manifest.Text.size());
  manifest.SHA256 = std::string(64, '1');
  // Three sections here and two in the script below give the total of 5 that the tests expect; the
  // logo has none.
  for (int i = 0; i < 3; ++i) {
    manifest.Sections.push_back(
        {"H" + std::to_string(i), "Top > H" + std::to_string(i), "text", i + 1, i + 1, std::string(64, '2')});
  }
  model::PackageFile script;
  script.Path = "scripts/run.sh";
  script.FileType = "script";
  script.Text = "";  // an empty text file
  script.SHA256 = std::string(64, '3');
  // The first section has no heading, and its text is two characters in six bytes, so a size
  // counted in characters would show up as 2 instead of 6.
  script.Sections = {{"", "", "\xE2\x82\xAC\xE2\x82\xAC", 0, 0, std::string(64, '4')},
                     {"Two", "Two", "x", 1, 2, std::string(64, '5')}};
  model::PackageFile logo;
  logo.Path = "assets/Logo.png";
  logo.FileType = "asset";
  // The length is passed because the literal holds a zero byte: taken as a plain C string it would
  // end after 4 of its 6 bytes.
  logo.Bytes = std::string("\x89PNG\x00\x01", 6);
  logo.Size = 6;
  logo.SHA256 = std::string(64, '6');
  // Deliberately not in path order, so a listing sorted by path cannot come from the insertion
  // order alone.
  p.Files = {manifest, script, logo};
  return p;
}

class SkillStoreTest : public ContentStoreTest {
 protected:
  // An actor with ID 0 and a name: skills it makes are expected to carry CreatedBy 0 and "Helper
  // agent" as CreatedByName.
  model::Actor agent{0, "Helper agent"};
};

// An equal package must leave no trace: no new version, no new skill and no changed update time. A
// package that was never filled in is an error, not an empty skill.
TEST_F(SkillStoreTest, ImportingTheSamePackageTwiceStoresNothing) {
  auto first = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor);
  ASSERT_OK(first);
  EXPECT_TRUE(first->Stored);
  // Refers into `first`, so it keeps the state after the first import for the comparisons with
  // `again`.
  const model::Skill& s = first->Skill;
  EXPECT_EQ(s.Title, "Title 1");
  EXPECT_EQ(s.Status, "active");
  EXPECT_FALSE(s.AgentCreated);
  ASSERT_TRUE(s.Version.has_value());
  EXPECT_EQ(s.Version->Number, 1);
  EXPECT_EQ(s.Version->Status, "active");
  EXPECT_EQ(s.Version->Source, "imported");
  EXPECT_EQ(s.Files, 3);
  EXPECT_EQ(s.Sections, 5);

  // Without this step both imports would happen at the same clock time, and a second import that
  // wrongly touched UpdatedAt would go unnoticed.
  clock.Advance(std::chrono::minutes(1));
  auto again = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor);
  ASSERT_OK(again);
  EXPECT_FALSE(again->Stored);
  EXPECT_EQ(again->Skill.ID, s.ID);
  EXPECT_EQ(again->Skill.Versions, 1);
  EXPECT_EQ(again->Skill.UpdatedAt, s.UpdatedAt);

  auto refused = skills->Import(ctx, ws, model::SkillPackage{}, ada_actor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "import skill: the package has not been read");
}

// Takes one skill through the packages 1, 2, 1 again and 3. The title follows the newest version
// until a person changes it with Update; from then on imports add versions but leave the title and
// description alone.
TEST_F(SkillStoreTest, NewVersionsAndWhoNamesTheSkill) {
  int64_t id = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor)->Skill.ID;
  auto v2 = skills->Import(ctx, ws, Package("pdf-tools", "2"), ada_actor);
  ASSERT_OK(v2);
  EXPECT_TRUE(v2->Stored);
  EXPECT_EQ(v2->Skill.Title, "Title 2");  // nobody edited it: the version names it
  EXPECT_EQ(v2->Skill.Version->Number, 2);

  auto versions = skills->Versions(ctx, ws, id);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 2u);
  // The list runs from the newest version to the oldest: index 0 is number 2, whose parent is
  // number 1 at index 1.
  EXPECT_EQ((*versions)[0].Number, 2);
  EXPECT_EQ((*versions)[1].Status, "archived");
  EXPECT_EQ((*versions)[0].ParentVersionID, (*versions)[1].ID);
  EXPECT_EQ((*versions)[1].Files, 3);

  // A package equal to the archived version stores nothing, moves nothing.
  auto old = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor);
  EXPECT_FALSE(old->Stored);
  EXPECT_EQ(old->Skill.Version->Number, 2);

  // A person's own title survives a new version.
  store::SkillUpdate u{"Our PDF kit", "Ours", "active", 0};
  // It is the changed texts that make the import below keep them. When an update passes the texts
  // as they were, the version goes on naming the skill, as the Update test shows.
  ASSERT_OK(skills->Update(ctx, ws, id, ada_actor, u));
  auto v3 = skills->Import(ctx, ws, Package("pdf-tools", "3"), ada_actor);
  EXPECT_EQ(v3->Skill.Version->Number, 3);
  EXPECT_EQ(v3->Skill.Title, "Our PDF kit");
  EXPECT_EQ(v3->Skill.Description, "Ours");

  // Seen from another workspace, one skill is reported as not found, while its list of versions is
  // a success with no entries.
  EXPECT_FAILS_WITH(skills->Skill(ctx, MakeWorkspace("other"), id), store::ErrNotFound);
  EXPECT_THAT(*skills->Versions(ctx, MakeWorkspace("third"), id), IsEmpty());
}

// The fourth argument of Learn is the version the change builds on: 0 asks for a new skill,
// another value must be the live version of a skill an agent made. The test goes through the
// refusals for a person's skill, a taken name and an outdated base, then through the cases that
// succeed.
TEST_F(SkillStoreTest, OnlyAnAgentMadeSkillCanBeLearnedInto) {
  auto person = skills->Import(ctx, ws, Package("people-skill", "1"), ada_actor);
  ASSERT_OK(person);
  int64_t live = person->Skill.ActiveVersionID;
  auto refused = skills->Learn(ctx, ws, Package("people-skill", "2"), live, "edit", agent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotAgentSkill));
  EXPECT_EQ(refused.error().Message(), "store: skill not made by an agent");
  // The refused call must not have left a version behind.
  EXPECT_EQ(skills->Skill(ctx, ws, person->Skill.ID)->Versions, 1);

  // A new skill whose name is taken.
  auto taken = skills->Learn(ctx, ws, Package("people-skill", "3"), 0, "", agent);
  // With base 0 no existing skill is being changed, so the taken name surfaces as a conflict and
  // not as ErrNotAgentSkill.
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "insert skill: store: conflict");

  auto made = skills->Learn(ctx, ws, Package("agent-skill", "1"), 0, "first", agent);
  ASSERT_OK(made);
  EXPECT_TRUE(made->AgentCreated);
  EXPECT_EQ(made->CreatedBy, 0);
  EXPECT_EQ(made->CreatedByName, "Helper agent");
  EXPECT_EQ(made->Version->Source, "learned");
  EXPECT_EQ(made->Version->ChangeSummary, "first");
  // Kept for three uses: the base of the second version, then an outdated base, and last the
  // version that becomes live again.
  int64_t v1 = made->ActiveVersionID;

  auto v2 = skills->Learn(ctx, ws, Package("agent-skill", "2"), v1, "second", agent);
  ASSERT_OK(v2);
  EXPECT_EQ(v2->Version->Number, 2);
  // Built on a version that is no longer live.
  EXPECT_FAILS_WITH(skills->Learn(ctx, ws, Package("agent-skill", "3"), v1, "", agent), store::ErrConflict);

  // Learning the archived package again makes it live again, writing no
  // version. A person's import does not make the skill theirs.
  auto back = skills->Learn(ctx, ws, Package("agent-skill", "1"), v2->ActiveVersionID, "", agent);
  ASSERT_OK(back);
  EXPECT_EQ(back->ActiveVersionID, v1);
  EXPECT_EQ(back->Versions, 2);
  // This import makes a new live version, so the Learn after it has to build on the ID returned
  // here; v1 is no longer live by then.
  auto imported = skills->Import(ctx, ws, Package("agent-skill", "4"), ada_actor);
  EXPECT_TRUE(imported->Skill.AgentCreated);
  EXPECT_OK(skills->Learn(ctx, ws, Package("agent-skill", "5"), imported->Skill.ActiveVersionID, "", agent));
}

// A draft is stored beside the live version and changes neither the live version nor the title.
// Discard turns a draft into a rejected version and refuses everything else tried here.
TEST_F(SkillStoreTest, DraftsAndDiscards) {
  auto s = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor)->Skill;
  int64_t live = s.ActiveVersionID;

  // Drafting the content that is already live stores nothing and hands back the live version
  // itself, so a caller gets a usable version ID either way.
  auto same = skills->Draft(ctx, ws, s.ID, live, Package("pdf-tools", "1"), "nothing", ada_actor);
  ASSERT_OK(same);
  EXPECT_FALSE(same->Stored);
  EXPECT_EQ(same->Version.ID, live);

  clock.Advance(std::chrono::minutes(1));
  auto draft = skills->Draft(ctx, ws, s.ID, live, Package("pdf-tools", "2"), "tidied", {bob, "Bob"});
  ASSERT_OK(draft);
  EXPECT_TRUE(draft->Stored);
  EXPECT_EQ(draft->Version.Status, "draft");
  EXPECT_EQ(draft->Version.Source, "manual");
  EXPECT_EQ(draft->Version.ParentVersionID, live);
  // Reading the skill again shows what a draft does touch: the name of the person who last updated
  // it, here Bob instead of the importer.
  auto after = skills->Skill(ctx, ws, s.ID);
  EXPECT_EQ(after->ActiveVersionID, live);
  EXPECT_EQ(after->Title, "Title 1");
  EXPECT_EQ(after->UpdatedByName, "Bob");

  // The base version has to exist; an unknown ID is reported as not found.
  EXPECT_FAILS_WITH(skills->Draft(ctx, ws, s.ID, 999999, Package("pdf-tools", "3"), "", ada_actor), store::ErrNotFound);
  // The live version exists but is not a draft, so to Discard it counts as not found.
  EXPECT_FAILS_WITH(skills->Discard(ctx, ws, s.ID, live, ada_actor), store::ErrNotFound);
  ASSERT_OK(skills->Discard(ctx, ws, s.ID, draft->Version.ID, ada_actor));
  // The draft is the newest version and therefore comes first in the list.
  EXPECT_EQ((*skills->Versions(ctx, ws, s.ID))[0].Status, "rejected");
  // Once rejected, the version is no longer a draft, so a second Discard fails.
  EXPECT_FAILS_WITH(skills->Discard(ctx, ws, s.ID, draft->Version.ID, ada_actor), store::ErrNotFound);
}

// Two imports leave version 2 live and version 1 archived. The updates then cover an invalid
// status, the way back to version 1, and unknown version and skill IDs.
TEST_F(SkillStoreTest, Update) {
  auto s = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor)->Skill;
  int64_t v1 = s.ActiveVersionID;
  auto v2 = skills->Import(ctx, ws, Package("pdf-tools", "2"), ada_actor)->Skill;

  // An empty status is not taken as "leave it as it is": the whole update is refused.
  auto refused = skills->Update(ctx, ws, s.ID, ada_actor, {"t", "d", "", 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "update skill: \"\" is not a status");

  // Going back to version 1 with the texts left as they were: version 1
  // names the skill again.
  auto back = skills->Update(ctx, ws, s.ID, {bob, "Bob"}, {v2.Title, v2.Description, "disabled", v1});
  // The call passed "Title 2", the text of the version that was live, yet the result is "Title 1":
  // an unchanged text does not count as a person's own title.
  ASSERT_OK(back);
  EXPECT_EQ(back->ActiveVersionID, v1);
  EXPECT_EQ(back->Title, "Title 1");
  EXPECT_EQ(back->Status, "disabled");
  EXPECT_EQ(back->UpdatedBy, bob);
  auto versions = *skills->Versions(ctx, ws, s.ID);
  // The order is by number and not by which one is live: index 0 is still version 2, now archived.
  EXPECT_EQ(versions[0].Status, "archived");
  EXPECT_EQ(versions[1].Status, "active");

  EXPECT_FAILS_WITH(skills->Update(ctx, ws, s.ID, ada_actor, {"t", "d", "active", 999999}), store::ErrNotFound);
  EXPECT_FAILS_WITH(skills->Update(ctx, ws, 999999, ada_actor, {"t", "d", "active", 0}), store::ErrNotFound);
}

// Reads one imported version back, first as a list of files, then file by file, then as sections
// numbered through the whole version.
TEST_F(SkillStoreTest, FilesAndSections) {
  auto s = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor)->Skill;
  int64_t version = s.ActiveVersionID;

  auto files = skills->Files(ctx, ws, version);
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 3u);
  // An order that ignores case would give assets, scripts, SKILL.md instead.
  EXPECT_EQ((*files)[0].Path, "SKILL.md");  // byte order: capitals first
  EXPECT_EQ((*files)[1].Path, "assets/Logo.png");
  EXPECT_EQ((*files)[2].Path, "scripts/run.sh");
  EXPECT_EQ((*files)[0].Sections, 3);
  EXPECT_TRUE((*files)[1].Binary);
  EXPECT_EQ((*files)[0].Text, "");  // no content in the list

  auto logo = skills->File(ctx, ws, (*files)[1].ID);
  ASSERT_OK(logo);
  EXPECT_EQ(logo->Bytes, std::string("\x89PNG\x00\x01", 6));
  EXPECT_EQ(logo->Text, "");
  auto script = skills->File(ctx, ws, (*files)[2].ID);
  EXPECT_FALSE(script->Binary);
  // Looks at the row itself, because an empty string and NULL would both read back as empty text.
  // The condition is not true for a NULL text_content, so a count of 1 proves that an empty text
  // file is stored as text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_skill_files WHERE id = ? AND text_content = '' AND binary_content IS NULL",
                  store::sqldb::MakeArgs(script->ID)),
            1);
  EXPECT_FAILS_WITH(skills->File(ctx, MakeWorkspace("other"), script->ID), store::ErrNotFound);

  auto sections = skills->Sections(ctx, ws, version);
  ASSERT_OK(sections);
  ASSERT_EQ(sections->size(), 5u);
  // The numbering does not start again with each file: SKILL.md has 1 to 3 and the script 4 and 5.
  for (size_t i = 0; i < sections->size(); ++i) EXPECT_EQ((*sections)[i].Sequence, static_cast<int64_t>(i + 1));
  EXPECT_EQ((*sections)[3].SizeBytes, 6);  // two three-byte characters
  EXPECT_EQ((*sections)[3].File, "scripts/run.sh");
  EXPECT_EQ((*sections)[3].Heading, "");
  EXPECT_EQ((*sections)[0].Path, "Top > H0");
}

TEST_F(SkillStoreTest, ManySectionsAreWrittenInBatches) {
  model::SkillPackage p = Package("big", "1");
  // 250 sections take the place of the manifest's own three, and the script keeps its two, which
  // makes the 252 expected below.
  p.Files[0].Sections.clear();
  for (int i = 0; i < 250; ++i) {
    p.Files[0].Sections.push_back({"H", "H", "b", i, i, std::string(64, 'c')});
  }
  auto s = skills->Import(ctx, ws, p, ada_actor);
  ASSERT_OK(s);
  EXPECT_EQ(s->Skill.Sections, 252);
  // Numbering that started again with a batch would leave a smaller maximum than the number of
  // sections.
  EXPECT_EQ(Count("SELECT MAX(sequence_no) FROM ai_skill_sections"), 252);
}

TEST_F(SkillStoreTest, ListsSearchAndDelete) {
  auto a = skills->Import(ctx, ws, Package("pdf-tools", "1"), ada_actor)->Skill;
  model::SkillPackage other = Package("mail-merge", "2");
  // Gives this package a word the other one lacks, so a search for it can hit just one skill.
  other.Description = "letters and envelopes";
  EXPECT_TRUE(skills->Import(ctx, ws, other, ada_actor));
  auto list = skills->Skills(ctx, ws);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "mail-merge");

  // Part of a word is enough to match "envelopes", and a limit of 0 does not mean zero rows.
  auto hits = skills->Search(ctx, ws, "envelop", 0);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Name, "mail-merge");
  // Both titles contain the word, so the limit of 1 is what cuts the result to one; with 51 both
  // come back.
  EXPECT_EQ(skills->Search(ctx, ws, "Title", 1)->size(), 1u);
  EXPECT_EQ(skills->Search(ctx, ws, "Title", 51)->size(), 2u);
  // Single letters and punctuation leave nothing to search for, which gives an empty list and not
  // an error.
  EXPECT_THAT(*skills->Search(ctx, ws, "a b ++ --", 5), IsEmpty());

  int64_t agent_id = MakeAgent(ws, "helper", "Helper");
  // Links the skill to an agent by hand, so the delete below has a reference to clear as well as
  // the skill's files and sections.
  Exec("INSERT INTO agent_skills (agent_id, skill_id) VALUES (?, ?)", store::sqldb::MakeArgs(agent_id, a.ID));
  ASSERT_OK(skills->DeleteSkill(ctx, ws, a.ID));
  EXPECT_FAILS_WITH(skills->DeleteSkill(ctx, ws, a.ID), store::ErrNotFound);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_skills"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_skill_files WHERE skill_id = ?", store::sqldb::MakeArgs(a.ID)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_skill_sections WHERE skill_id = ?", store::sqldb::MakeArgs(a.ID)), 0);
}

}  // namespace
}  // namespace kuv::store::sqlstore::contenttest
