/*
 * Runs the brain store against a real database: brains and their slugs, categories, documents,
 * two-way links, whole-brain writes and full-text search, and then the snippet cutter on its own.
 * Each store test builds its data through small fixture helpers that create one row and hand back
 * its ID, calls the store, and checks the result either through the store's own reads or by
 * counting table rows directly. The recurring themes are that another workspace gets "not found"
 * or an empty list, that titles clash without regard to case, and that a failed write leaves the
 * earlier state in place.
 */
#include <algorithm>

#include "store/sqlstore/brains.h"
#include "store/sqlstore/content_test_util.h"

namespace kuv::store::sqlstore::contenttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds brain helpers to the shared content fixture. The helpers use EXPECT rather than ASSERT,
// because a function that returns a value cannot use ASSERT; after a failed step the test goes on
// with whatever ID the struct holds.
class BrainStoreTest : public ContentStoreTest {
 protected:
  int64_t NewBrain(int64_t workspace_id, const std::string& name) {
    model::Brain b;
    b.WorkspaceID = workspace_id;
    b.Name = name;
    // CreateBrain takes the struct by reference and fills in its ID, which is how the new ID gets
    // out of here.
    auto r = brains->CreateBrain(ctx, b, ada_actor);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return b.ID;
  }
  int64_t NewCategory(int64_t workspace_id, int64_t brain_id, const std::string& name) {
    model::BrainCategory c;
    c.BrainID = brain_id;
    c.Name = name;
    auto r = brains->CreateCategory(ctx, workspace_id, c, ada_actor);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return c.ID;
  }
  // The struct has no ID set, so the save inserts a new document. Related IDs must belong to
  // documents saved earlier, and the link then shows up on those documents as well.
  int64_t NewDocument(int64_t workspace_id, int64_t category_id, const std::string& title,
                      const std::string& content = "", std::vector<int64_t> related = {}) {
    model::BrainDocument d;
    d.CategoryID = category_id;
    d.Title = title;
    d.Content = content;
    auto r = brains->SaveDocument(ctx, workspace_id, d, related, ada_actor);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return d.ID;
  }
  // The IDs are sorted because the store orders links by title; this lets the tests list them in
  // order of creation.
  std::vector<int64_t> LinkIDs(int64_t document_id) {
    auto d = brains->Document(ctx, ws, document_id);
    EXPECT_TRUE(d.has_value());
    std::vector<int64_t> ids;
    if (d) {
      for (const auto& l : d->Related) ids.push_back(l.ID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Covers slugs made from names, the workspace check on reads and updates, and the brain that
// belongs to an app.
TEST_F(BrainStoreTest, BrainsAndSlugs) {
  model::Brain b;
  b.WorkspaceID = ws;
  // A name without a letter or digit gives no slug of its own, so the brain gets the slug "brain".
  // The actor has ID 0 and just a name: the name is kept while created_by is stored as NULL, and
  // the empty description becomes NULL too.
  b.Name = "!!!";
  ASSERT_OK(brains->CreateBrain(ctx, b, {0, "Gateway"}));
  EXPECT_EQ(b.Slug, "brain");
  EXPECT_EQ(b.CreatedByName, "Gateway");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brains WHERE id = ? AND created_by IS NULL AND description IS NULL",
                  store::sqldb::MakeArgs(b.ID)),
            1);

  model::Brain again;
  again.WorkspaceID = ws;
  again.Name = "???";
  auto r = brains->CreateBrain(ctx, again, ada_actor);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrConflict));
  EXPECT_EQ(r.error().Message(), "insert brain: store: conflict");

  int64_t other = MakeWorkspace("other");
  int64_t theirs = NewBrain(other, "Handbook");
  EXPECT_FAILS_WITH(brains->Brain(ctx, ws, theirs), store::ErrNotFound);
  // The brain is read through its own workspace and then given a different one. The update must
  // look for the ID within the workspace named in the struct, so it finds nothing and cannot pull
  // the brain across.
  model::Brain move = *brains->Brain(ctx, other, theirs);
  move.WorkspaceID = ws;
  EXPECT_FAILS_WITH(brains->UpdateBrain(ctx, move, ada_actor), store::ErrNotFound);

  // A brain with an ArtifactID is found through the app's ID alone, and comes back with the app's
  // name in App.
  model::Artifact app = MakeApp(ws, ada, "crm");
  model::Brain app_brain;
  app_brain.WorkspaceID = ws;
  app_brain.ArtifactID = app.ID;
  app_brain.Name = "CRM notes";
  ASSERT_OK(brains->CreateBrain(ctx, app_brain, ada_actor));
  auto found = brains->AppBrain(ctx, app.ID);
  ASSERT_OK(found);
  EXPECT_EQ(found->App, "crm app");
  EXPECT_EQ(found->Slug, "crm-notes");

  // Deleting is not silent when repeated: the second call reports that nothing was there.
  ASSERT_OK(brains->DeleteBrain(ctx, ws, b.ID));
  EXPECT_FAILS_WITH(brains->DeleteBrain(ctx, ws, b.ID), store::ErrNotFound);
  // The app's brain goes with the app.
  ASSERT_OK(apps->Delete(ctx, app.ID));
  EXPECT_FAILS_WITH(brains->AppBrain(ctx, app.ID), store::ErrNotFound);
}

// Follows one document's links through a save, both kinds of read, a save from the other end and a
// delete.
TEST_F(BrainStoreTest, LinksAreSymmetricAndStayInTheirBrain) {
  int64_t brain = NewBrain(ws, "Handbook");
  int64_t cat = NewCategory(ws, brain, "People");
  int64_t other_cat = NewCategory(ws, brain, "Places");
  int64_t elsewhere = NewCategory(ws, NewBrain(ws, "Other"), "Misc");
  int64_t b = NewDocument(ws, cat, "Bea");
  int64_t c = NewDocument(ws, other_cat, "Cal");
  int64_t foreign = NewDocument(ws, elsewhere, "Far");

  // A link to itself, a repeat, another brain's document and nothing at all
  // are dropped without a word.
  int64_t a = NewDocument(ws, cat, "Ann");
  // The document is read back first so that it carries its ID and the save updates it instead of
  // inserting a second "Ann".
  model::BrainDocument doc = *brains->Document(ctx, ws, a);
  ASSERT_OK(brains->SaveDocument(ctx, ws, doc, {a, b, b, foreign, 999999, c}, ada_actor));
  EXPECT_THAT(LinkIDs(a), ElementsAre(b, c));
  EXPECT_THAT(LinkIDs(b), ElementsAre(a));
  EXPECT_THAT(LinkIDs(c), ElementsAre(a));
  EXPECT_THAT(LinkIDs(foreign), IsEmpty());
  // Two links, each stored once per direction: a to b, b to a, a to c and c to a make four rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_document_links"), 4);

  // Read with a document, a link names its category; listed, it does not.
  auto full = brains->Document(ctx, ws, a);
  ASSERT_EQ(full->Related.size(), 2u);
  // Links come ordered by title, so Bea is at index 0 and Cal at index 1.
  EXPECT_EQ(full->Related[1].Title, "Cal");
  EXPECT_EQ(full->Related[1].CategoryID, other_cat);
  EXPECT_EQ(full->Related[1].Category, "Places");
  auto listed = brains->Documents(ctx, ws, cat);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Title, "Ann");
  EXPECT_EQ((*listed)[0].Content, "");
  ASSERT_EQ((*listed)[0].Related.size(), 2u);
  // The listing names the linked document's category but leaves its ID at 0, so code that needs
  // the ID has to read the single document.
  EXPECT_EQ((*listed)[0].Related[1].Category, "Places");
  EXPECT_EQ((*listed)[0].Related[1].CategoryID, 0);
  EXPECT_THAT((*listed)[1].Related, ::testing::SizeIs(1));

  // Saving B without A takes the link away in both directions.
  model::BrainDocument bea = *brains->Document(ctx, ws, b);
  ASSERT_OK(brains->SaveDocument(ctx, ws, bea, {}, ada_actor));
  EXPECT_THAT(LinkIDs(a), ElementsAre(c));
  EXPECT_THAT(LinkIDs(b), IsEmpty());

  // Deleting Cal must also remove the row that pointed at it from Ann, or Ann would keep a link to
  // a document that no longer exists.
  ASSERT_OK(brains->DeleteDocument(ctx, ws, c));
  EXPECT_THAT(LinkIDs(a), IsEmpty());
}

// A document may change category within its brain, but not to a category of another brain, even
// one in the same workspace.
TEST_F(BrainStoreTest, ADocumentCannotLeaveItsBrain) {
  int64_t brain = NewBrain(ws, "Handbook");
  int64_t cat = NewCategory(ws, brain, "People");
  int64_t sibling = NewCategory(ws, brain, "Archive");
  int64_t other_brain_cat = NewCategory(ws, NewBrain(ws, "Other"), "Misc");
  int64_t id = NewDocument(ws, cat, "Ann", "first");

  model::BrainDocument d = *brains->Document(ctx, ws, id);
  d.CategoryID = other_brain_cat;
  d.Content = "moved";
  auto r = brains->SaveDocument(ctx, ws, d, {}, ada_actor);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrDocumentMove));
  EXPECT_EQ(r.error().Message(), "a document cannot move between brains: store: document cannot leave its brain");
  // The refused save also carried new content. Both the category and the content must be the old
  // ones, which shows that no part of it was applied.
  auto kept = brains->Document(ctx, ws, id);
  EXPECT_EQ(kept->CategoryID, cat);
  EXPECT_EQ(kept->Content, "first");

  // The same struct is saved again with just the category changed to a sibling. Bob makes this
  // save, so he becomes the updater while Ada stays the creator and the creation time does not
  // move.
  d.CategoryID = sibling;
  ASSERT_OK(brains->SaveDocument(ctx, ws, d, {}, {bob, "Bob"}));
  auto moved = brains->Document(ctx, ws, id);
  EXPECT_EQ(moved->CategoryID, sibling);
  EXPECT_EQ(moved->CreatedByName, "Ada");
  EXPECT_EQ(moved->CreatedBy, ada);
  EXPECT_EQ(moved->UpdatedByName, "Bob");
  EXPECT_EQ(moved->CreatedAt, kept->CreatedAt);

  // Another workspace sees neither the category nor the document.
  int64_t other = MakeWorkspace("other");
  // The category ID is real but belongs to ws, so an insert through the other workspace reports
  // "not found" just as the read and the delete do.
  model::BrainDocument stranger;
  stranger.CategoryID = cat;
  stranger.Title = "x";
  EXPECT_FAILS_WITH(brains->SaveDocument(ctx, other, stranger, {}, ada_actor), store::ErrNotFound);
  EXPECT_FAILS_WITH(brains->Document(ctx, other, id), store::ErrNotFound);
  EXPECT_FAILS_WITH(brains->DeleteDocument(ctx, other, id), store::ErrNotFound);
}

// A title clash is found by the database in the middle of a save, so these cases check that the
// whole transaction is undone.
TEST_F(BrainStoreTest, AFailedSaveChangesNothing) {
  int64_t cat = NewCategory(ws, NewBrain(ws, "Handbook"), "People");
  int64_t a = NewDocument(ws, cat, "Ann", "");
  // Bea is linked to Ann from the start; this link is what the failed saves below must leave
  // untouched. The query after it shows that empty content is stored as NULL.
  int64_t b = NewDocument(ws, cat, "Bea", "", {a});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_documents WHERE id = ? AND content IS NULL", store::sqldb::MakeArgs(a)),
            1);

  // The new document asks for a link to Bea. Had anything of it survived, Bea would show a second
  // link besides Ann.
  model::BrainDocument dup;
  dup.CategoryID = cat;
  dup.Title = "ANN";  // the same title but for case
  auto r = brains->SaveDocument(ctx, ws, dup, {b}, ada_actor);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrConflict));
  EXPECT_THAT(LinkIDs(b), ElementsAre(a));

  // A rename onto a taken title rolls back the links rewritten with it.
  model::BrainDocument bea = *brains->Document(ctx, ws, b);
  // The empty link list would clear Bea's link to Ann if the save went through, so finding the
  // link afterwards proves the rollback.
  bea.Title = "ann";
  EXPECT_FAILS_WITH(brains->SaveDocument(ctx, ws, bea, {}, ada_actor), store::ErrConflict);
  EXPECT_THAT(LinkIDs(b), ElementsAre(a));

  // Lookup by title ignores case in the same way as the clash above.
  auto by_title = brains->DocumentByTitle(ctx, ws, cat, "bEA");
  ASSERT_OK(by_title);
  EXPECT_EQ(by_title->ID, b);
}

// A whole brain is written in one transaction: a step that fails half way
// (here the second category's notes share a title) leaves the brain as it
// was, or leaves none, as a process stopped half way would.
TEST_F(BrainStoreTest, AWholeBrainIsWrittenOrNothingIs) {
  // Ann names c2-d1, a document in a later section, so links can be resolved only once the
  // documents of all sections have IDs. The key c9-d9 belongs to no document.
  const std::vector<BrainSection> good = {
      {"People", "who", 1, {{"c1-d1", "Ann", "ann", 0, {"c2-d1", "c9-d9"}}, {"c1-d2", "Bea", "bea", 1, {}}}},
      {"Places", "", 2, {{"c2-d1", "Rome", "rome", 0, {}}}},
  };
  std::vector<BrainSection> bad = good;
  // "ROME" differs from "Rome" by case alone and sits in the same category. It is the last
  // document, so the write fails after the earlier rows have gone in.
  bad[1].Documents.push_back({"c2-d2", "ROME", "again", 1, {}});

  // A new brain: nothing of a failed write stays.
  model::Brain fresh;
  fresh.WorkspaceID = ws;
  fresh.Name = "Handbook";
  EXPECT_FALSE(brains->WriteWholeBrain(ctx, fresh, bad, ada_actor).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brains"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_categories"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_documents"), 0);

  // Uses the same struct that the failed write was given, which must still count as a new brain.
  ASSERT_OK(brains->WriteWholeBrain(ctx, fresh, good, ada_actor));
  ASSERT_NE(fresh.ID, 0);
  auto made = brains->Brain(ctx, ws, fresh.ID);
  ASSERT_OK(made);
  EXPECT_EQ(made->Categories, 2);
  EXPECT_EQ(made->Documents, 3);
  // Links follow the keys across categories; an unknown key is passed over.
  auto people = (*brains->Categories(ctx, ws, fresh.ID))[0];
  auto ann = brains->DocumentByTitle(ctx, ws, people.ID, "Ann");
  ASSERT_OK(ann);
  auto linked = brains->Document(ctx, ws, ann->ID);
  ASSERT_OK(linked);
  ASSERT_EQ(linked->Related.size(), 1u);
  EXPECT_EQ(linked->Related[0].Title, "Rome");

  // An existing brain: a failed write keeps its contents and its name.
  model::Brain again = *made;
  // The copy carries the stored ID, so this write replaces that brain's contents instead of making
  // another brain.
  again.Description = "changed";
  EXPECT_FALSE(brains->WriteWholeBrain(ctx, again, bad, ada_actor).has_value());
  auto kept = brains->Brain(ctx, ws, fresh.ID);
  EXPECT_EQ(kept->Description, "");
  EXPECT_EQ(kept->Categories, 2);
  EXPECT_EQ(kept->Documents, 3);
  // One link between Ann and Rome, stored in both directions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_document_links"), 2);

  // And a whole write puts exactly the new contents in place of the old.
  ASSERT_OK(brains->WriteWholeBrain(ctx, again, {{"Only", "", 0, {{"k", "One", "", 0, {}}}}}, ada_actor));
  auto replaced = brains->Brain(ctx, ws, fresh.ID);
  EXPECT_EQ(replaced->Description, "changed");
  EXPECT_EQ(replaced->Categories, 1);
  EXPECT_EQ(replaced->Documents, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_document_links"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brains"), 1);
}

// Checks category order, the counts that come with categories and brains, and what goes away with
// a category.
TEST_F(BrainStoreTest, CategoriesAndCounts) {
  int64_t brain = NewBrain(ws, "Handbook");
  int64_t people = NewCategory(ws, brain, "People");
  int64_t places = NewCategory(ws, brain, "Places");
  model::BrainCategory c = (*brains->Categories(ctx, ws, brain))[1];
  // The lower weight moves Places ahead of People.
  c.Weight = -1;
  ASSERT_OK(brains->UpdateCategory(ctx, ws, c, ada_actor));
  int64_t a = NewDocument(ws, people, "Ann");
  NewDocument(ws, places, "Rome", "", {a});
  NewDocument(ws, places, "Oslo");

  auto cats = brains->Categories(ctx, ws, brain);
  ASSERT_OK(cats);
  ASSERT_EQ(cats->size(), 2u);
  EXPECT_EQ((*cats)[0].Name, "Places");
  EXPECT_EQ((*cats)[0].Documents, 2);
  auto b = brains->Brain(ctx, ws, brain);
  EXPECT_EQ(b->Categories, 2);
  EXPECT_EQ(b->Documents, 3);

  // Deleting Places takes Rome and Oslo with it and leaves Ann. Both rows of the link between Rome
  // and Ann go as well, including the one that starts at Ann.
  ASSERT_OK(brains->DeleteCategory(ctx, ws, places));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_documents"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brain_document_links"), 0);
  EXPECT_FAILS_WITH(brains->DeleteCategory(ctx, ws, places), store::ErrNotFound);

  int64_t agent = MakeAgent(ws, "helper", "Helper");
  // The brain store reads an agent's brains but has no method to assign them, so the row is
  // inserted by hand.
  Exec("INSERT INTO agent_brains (agent_id, brain_id) VALUES (?, ?)", store::sqldb::MakeArgs(agent, brain));
  auto assigned = brains->AgentBrains(ctx, ws, agent);
  ASSERT_OK(assigned);
  ASSERT_EQ(assigned->size(), 1u);
  EXPECT_EQ((*assigned)[0].Documents, 0);  // not counted here
  EXPECT_THAT(*brains->AgentBrains(ctx, MakeWorkspace("other"), agent), IsEmpty());
}

// Covers ranking, the snippet of a long document, and the queries and scopes that give no hits.
TEST_F(BrainStoreTest, SearchRanksAndCuts) {
  int64_t brain = NewBrain(ws, "Handbook");
  int64_t other_brain = NewBrain(ws, "Secret");
  int64_t cat = NewCategory(ws, brain, "Guides");
  int64_t hidden = NewCategory(ws, other_brain, "Hidden");
  std::string before(500, 'x');
  for (size_t i = 50; i < before.size(); i += 50) before[i] = ' ';
  // With 500 bytes in front and " the " after them, "invoice" starts at byte 505. The snippet
  // therefore covers bytes 385 to 625 and is cut at both ends.
  NewDocument(ws, cat, "Invoices", before + " the invoice process is explained here " + std::string(600, 'y'));
  NewDocument(ws, cat, "Invoice invoice", "invoice invoicing invoices");
  NewDocument(ws, cat, "Travel", "nothing to see");
  NewDocument(ws, hidden, "Invoice secret", "invoice");

  auto hits = brains->Search(ctx, ws, {brain}, "Invoice", 0);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 2u);
  // Best score first, then by title (prefix terms score alike in InnoDB).
  EXPECT_EQ((*hits)[0].Title, "Invoice invoice");
  EXPECT_GT((*hits)[1].Score, 0);
  EXPECT_GE((*hits)[0].Score, (*hits)[1].Score);
  EXPECT_EQ((*hits)[0].Brain, "Handbook");
  EXPECT_EQ((*hits)[0].Category, "Guides");
  const std::string& cut = (*hits)[1].Snippet;
  EXPECT_TRUE(cut.starts_with("...")) << cut;
  EXPECT_TRUE(cut.ends_with("...")) << cut;
  EXPECT_EQ(cut.size(), 3 + 240 + 3) << cut;
  EXPECT_NE(cut.find("invoice process"), std::string::npos);

  // No brains, nothing but little words, or nothing but blanks: each gives an empty list, not an
  // error.
  EXPECT_THAT(*brains->Search(ctx, ws, {}, "invoice", 10), IsEmpty());
  EXPECT_THAT(*brains->Search(ctx, ws, {brain}, "an of to", 10), IsEmpty());
  EXPECT_THAT(*brains->Search(ctx, ws, {brain}, "   ", 10), IsEmpty());
  // Two hits from the Handbook and one from the second brain, which the earlier search left out
  // because its ID was not passed.
  EXPECT_EQ(brains->Search(ctx, ws, {brain, other_brain}, "invoice", 10)->size(), 3u);
  // Every word must be there, each as the start of a word.
  EXPECT_EQ(brains->Search(ctx, ws, {brain}, "invoic process", 10)->size(), 1u);
  // Knowing a brain's ID is not enough; it must also belong to the workspace that searches.
  EXPECT_THAT(*brains->Search(ctx, MakeWorkspace("other"), {brain}, "invoice", 10), IsEmpty());
}

TEST_F(BrainStoreTest, SearchLimitFallsBackToTen) {
  int64_t brain = NewBrain(ws, "Handbook");
  int64_t cat = NewCategory(ws, brain, "Many");
  // Twelve matches, so that the default of 10 can be told apart from a limit that lets everything
  // through.
  for (int i = 0; i < 12; ++i) NewDocument(ws, cat, "Note " + std::to_string(i), "quarterly report");
  struct Case {
    int limit;
    size_t want;
  };
  // A limit above 50 is not lowered to 50 but replaced by the default: 51 gives 10 hits, while 50
  // gives all 12.
  for (const auto& c : std::vector<Case>{{0, 10}, {-1, 10}, {51, 10}, {50, 12}, {3, 3}}) {
    auto hits = brains->Search(ctx, ws, {brain}, "quarterly", c.limit);
    ASSERT_OK(hits);
    EXPECT_EQ(hits->size(), c.want) << c.limit;
  }
}

// Needs no database: pins the exact byte positions at which a text is cut.
TEST(SnippetTest, WindowsInBytes) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + (i % 7 == 0 ? 25 : i % 5));
  text.replace(500, 4, "ZQXW");
  // The match is at byte 500, so the window starts at 380 and runs 240 bytes. The query is in
  // lower case and the text in upper case, yet the snippet keeps the text's own case.
  EXPECT_EQ(Snippet(text, "zqxw"), "..." + text.substr(380, 240) + "...");
  EXPECT_EQ(Snippet(text, "nothere"), text.substr(0, 240) + "...");
  // A text of exactly 240 bytes comes back whole; one byte more and it is cut and gets the dots.
  EXPECT_EQ(Snippet(std::string(240, 'b'), "x"), std::string(240, 'b'));
  EXPECT_EQ(Snippet(std::string(241, 'b'), "x"), std::string(240, 'b') + "...");
  EXPECT_EQ(Snippet("", "x"), "");
  // White space is flattened first; the first query word found leads.
  EXPECT_EQ(Snippet("  one\n\n two\tthree  ", "zzz two one"), "one two three");
  // A single letter counts for the snippet, though not for the search.
  std::string long_text = std::string(300, 'c') + "q" + std::string(300, 'c');
  // The match is at byte 300, so the window begins at 180.
  EXPECT_EQ(Snippet(long_text, "q invoice"), "..." + long_text.substr(180, 240) + "...");
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // é
  std::string s = Snippet(wide, "zz");
  EXPECT_EQ(s, wide.substr(0, 240) + "...");
  // The leading "a" shifts each two-byte character by one, so byte 240 is the second half of a
  // character and the cut moves back to 239.
  std::string odd = "a" + wide;  // character edges fall on odd bytes
  s = Snippet(odd, "zz");
  EXPECT_EQ(s, odd.substr(0, 239) + "...");
}

}  // namespace
}  // namespace kuv::store::sqlstore::contenttest
