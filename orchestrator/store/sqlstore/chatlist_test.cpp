// The chat list: search, order, marks, and the changes people make to it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/errors/errors.h"
#include "store/sqlstore/conversation_store_test_util.h"
#include "store/sqlstore/texts.h"

namespace kuv::store::sqlstore {
namespace {

using testutil::ConversationStoreTest;

// Pins down how typed text becomes a boolean search term: words become required prefixes, and the
// operator characters a person types never reach the database as operators.
TEST(BooleanTermTest, KeepsWordsAndDropsEveryOperator) {
  struct Case {
    std::string query, term;
  };
  // "quarterly report-2024" splits at the space and the hyphen into three words, each given a plus
  // and a star. Words under three characters are dropped, counted in characters and not bytes: the
  // two-character Japanese word takes six bytes and still goes. Apostrophes, dots and carriage
  // returns stay inside a word, and a repeated word is kept twice.
  const std::vector<Case> cases = {
      {"quarterly report-2024", "+quarterly* +report* +2024*"},
      {"a of it", ""},
      {"", ""},
      {"\"budget\" (plan) -draft ~maybe <less >more @3 +must* %%%",
       "+budget* +plan* +draft* +maybe* +less* +more* +must*"},
      {"+-()~<>@*\"%", ""},
      {"50%off", "+off*"},
      {"日本語", "+日本語*"},
      {"ab 日本", ""},
      {"tab\there\nnew", "+tab* +here* +new*"},
      {"it's a.b.c line\rbreak", "+it's* +a.b.c* +line\rbreak*"},
      {"dup dup", "+dup* +dup*"},
  };
  for (const auto& c : cases) EXPECT_EQ(BooleanTerm(c.query), c.term) << c.query;
}

// The limit is 2000 bytes, with the ellipsis added on top of it. In the last case the two-byte
// letter occupies bytes 2000 and 2001, so a cut at 2000 would split it; the cut moves back to
// 1999.
TEST(TruncateErrorTest, CutsAtACharacterBoundary) {
  EXPECT_EQ(TruncateError(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(TruncateError(std::string(2001, 'a')), std::string(2000, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(TruncateError(std::string(1999, 'a') + "\xC3\xA9" + "tail"), std::string(1999, 'a') + "\xE2\x80\xA6");
}

// Gives each test a fresh workspace and user, with helpers to add messages and to read the list as
// titles.
class ChatListTest : public ConversationStoreTest {
 protected:
  void SetUp() override {
    ConversationStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ws = MakeWorkspace();
    user = MakeUser();
  }

  // Stores a step with that text and brings the list's counters up to date.
  void Say(const model::AgentSession& s, const std::string& text) {
    // The step is saved first and the counters are refreshed after it, because saving alone is not
    // relied on to move the conversation in the list.
    model::AgentStep step;
    step.SessionID = s.ID;
    step.Seq = agent->NextSeq(ctx, s.ID).value_or(-1);
    step.Kind = "user";
    step.Text = text;
    auto r = agent->SaveStep(ctx, step);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(agent->TouchChat(ctx, s.ID).has_value());
  }

  // Reads the list as titles in list order. The default limit of 0 is out of range, so ListChats
  // uses its own 50.
  std::vector<std::string> Titles(const std::string& query, int limit = 0) {
    auto list = agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user, .Query = query, .Limit = limit});
    EXPECT_TRUE(list.has_value()) << query << ": " << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& item : *list) out.push_back(item.Title);
    }
    return out;
  }

  int64_t ws = 0, user = 0;
};

// Covers matches in titles and in message texts, and queries full of characters that mean
// something to a boolean search.
TEST_F(ChatListTest, SearchMatchesWordPrefixesAndSurvivesOperators) {
  model::AgentSession budget = MakeSession(ws, user, "Budget review");
  model::AgentSession trip = MakeSession(ws, user, "Trip");
  model::AgentSession other = MakeSession(ws, user, "Groceries");
  Say(trip, "we should budget the quarterly trip");
  Say(trip, "and the report-2024 numbers");
  Say(other, "milk and bread, about two loaves");
  // Matches "budg" as well but belongs to another user, so every expected result below also checks
  // that it stays out.
  MakeSession(ws, MakeUser(), "Budget of someone else");

  using V = std::vector<std::string>;
  EXPECT_EQ(Titles("budg"), (V{"Trip", "Budget review"}));  // a text match, a title match
  // "quarter" matches "quarterly" as a prefix. The title "Budget review" has only the first word,
  // so it is left out.
  EXPECT_EQ(Titles("BUDGET quarter"), (V{"Trip"})) << "every word is required";
  EXPECT_EQ(Titles("report-2024"), (V{"Trip"}));
  // The minus does not exclude anything: it is removed, and the single letter x is too short to be
  // searched.
  EXPECT_EQ(Titles("\"budget\" (review) -x"), (V{"Budget review"}));
  EXPECT_EQ(Titles("+budg* ~<>@%"), (V{"Trip", "Budget review"}));
  EXPECT_EQ(Titles("%%% budget"), (V{"Trip", "Budget review"}));
  EXPECT_EQ(Titles("nothing-like-this"), V{});
  EXPECT_EQ(Titles("about"), V{}) << "a stopword alone finds nothing and is no error";
  // No term is left, so the search is skipped and the user's own three conversations are listed;
  // the other user's does not count.
  EXPECT_EQ(Titles("+-()~<>@*%\"").size(), 3u) << "nothing searchable: the whole list";
  // Both words are too short to be searched, which leads to the same unfiltered list.
  EXPECT_EQ(Titles("is a").size(), 3u);
}

// Covers the sort keys one by one, the limit's fallback, the unseen mark and the app fields.
TEST_F(ChatListTest, OrderLimitMarksAndApps) {
  MakeApp(ws, user, "app_kept");
  MakeApp(ws, user, "app_gone");
  model::AgentSession quiet = MakeSession(ws, user, "quiet");  // no messages: sorts by its start
  model::AgentSession older = MakeSession(ws, user, "older");
  model::AgentSession newer = MakeSession(ws, user, "newer");
  model::AgentSession pinned = MakeSession(ws, user, "pinned");
  // Moves every start a day back first; the statements after it then place single conversations at
  // known distances from now.
  Exec("UPDATE agent_sessions SET started_at = UTC_TIMESTAMP(3) - INTERVAL 1 DAY");
  Exec("UPDATE agent_sessions SET started_at = UTC_TIMESTAMP(3) - INTERVAL 1 HOUR WHERE id = ?",
       {store::sqldb::ToValue(quiet.ID)});
  Exec("UPDATE agent_sessions SET last_message_at = UTC_TIMESTAMP(3) - INTERVAL 2 HOUR WHERE id IN (?, ?)",
       {store::sqldb::ToValue(older.ID), store::sqldb::ToValue(pinned.ID)});
  Exec("UPDATE agent_sessions SET last_message_at = UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE WHERE id = ?",
       {store::sqldb::ToValue(newer.ID)});
  ASSERT_TRUE(agent->UpdateChat(ctx, ws, user, pinned.UID, {.Title = std::nullopt, .IsPinned = true}).has_value());
  model::AgentSession twin = MakeSession(ws, user, "twin of older");
  // MySQL refuses an update whose subquery reads the updated table directly, so the time is read
  // through a derived table. It gives the twin exactly the same last_message_at as "older".
  Exec(
      "UPDATE agent_sessions SET started_at = UTC_TIMESTAMP(3) - INTERVAL 1 DAY, last_message_at = "
      "(SELECT t.last_message_at FROM (SELECT last_message_at FROM agent_sessions WHERE id = ?) t) WHERE id = ?",
      {store::sqldb::ToValue(older.ID), store::sqldb::ToValue(twin.ID)});

  using V = std::vector<std::string>;
  // The pin beats every time. Then come one minute ago, one hour ago by its start, and two
  // conversations at two hours ago, where the twin wins by its higher id.
  EXPECT_EQ(Titles(""), (V{"pinned", "newer", "quiet", "twin of older", "older"}));

  // Fifty more rows make 55 in all, so the default of 50 and the allowed 200 give different sizes.
  for (int i = 0; i < 50; ++i) MakeSession(ws, user, "filler");
  EXPECT_EQ(Titles("", 0).size(), 50u);
  EXPECT_EQ(Titles("", -5).size(), 50u);
  EXPECT_EQ(Titles("", 201).size(), 50u);
  EXPECT_EQ(Titles("", 200).size(), 55u);
  // The fillers started just now, so they sort ahead of "newer" with its message of a minute ago,
  // but not ahead of the pin.
  EXPECT_EQ(Titles("", 2), (V{"pinned", "filler"}));

  // Unseen: finished after its person last looked.
  Exec("UPDATE agent_sessions SET finished_at = '2020-01-01 10:00:00', seen_at = '2020-01-01 10:01:00' WHERE id = ?",
       {store::sqldb::ToValue(older.ID)});
  // Finished at 10:05 and seen at 10:01, so this one is unseen; the one above finished at 10:00,
  // before it was seen.
  Exec("UPDATE agent_sessions SET finished_at = '2020-01-01 10:05:00', seen_at = '2020-01-01 10:01:00' WHERE id = ?",
       {store::sqldb::ToValue(newer.ID)});
  // seen_at stays null here, which covers the case of a conversation never opened.
  Exec("UPDATE agent_sessions SET finished_at = '2020-01-01 10:05:00' WHERE id = ?", {store::sqldb::ToValue(quiet.ID)});
  Exec(
      "UPDATE agent_sessions SET artifact_id = (SELECT id FROM artifacts WHERE uid = 'app_kept'), "
      "artifact_mode = 'use' WHERE id = ?",
      {store::sqldb::ToValue(older.ID)});
  Exec(
      "UPDATE agent_sessions SET artifact_id = (SELECT id FROM artifacts WHERE uid = 'app_gone'), "
      "artifact_mode = 'develop' WHERE id = ?",
      {store::sqldb::ToValue(newer.ID)});
  // Only the app is deleted. The conversation's artifact_mode is left as it was, and the list must
  // hide it.
  Exec("DELETE FROM artifacts WHERE uid = 'app_gone'");
  auto list = agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user, .Query = "", .Limit = 200});
  ASSERT_TRUE(list.has_value());
  for (const auto& item : *list) {
    if (item.ID == older.ID) {
      EXPECT_FALSE(item.Unseen);
      EXPECT_EQ(item.AppUID, "app_kept");
      EXPECT_EQ(item.AppMode, "use");
    } else if (item.ID == newer.ID) {
      EXPECT_TRUE(item.Unseen);
      EXPECT_EQ(item.AppUID, "");
      EXPECT_EQ(item.AppMode, "") << "a deleted app leaves no mode";
    } else if (item.ID == quiet.ID) {
      EXPECT_TRUE(item.Unseen) << "finished, never seen";
    } else {
      EXPECT_FALSE(item.Unseen);
    }
  }
  // The marks are turned around: the unseen conversation is looked at, and one that had never
  // finished gets a completion without having been seen.
  ASSERT_TRUE(agent->MarkChatSeen(ctx, ws, user, newer.UID).has_value());
  ASSERT_TRUE(agent->MarkChatFinished(ctx, pinned.ID).has_value());
  list = agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user, .Query = "", .Limit = 200});
  ASSERT_TRUE(list.has_value());
  for (const auto& item : *list) {
    if (item.ID == newer.ID) {
      EXPECT_FALSE(item.Unseen);
    }
    if (item.ID == pinned.ID) {
      EXPECT_TRUE(item.Unseen);
    }
  }
}

// Follows one conversation through edits, refused access, message counting, the end of a turn and
// its deletion.
TEST_F(ChatListTest, ChangesDeletesAndCounters) {
  model::AgentSession s = MakeSession(ws, user, "Plans");
  int64_t stranger = MakeUser();

  ASSERT_TRUE(
      agent->UpdateChat(ctx, ws, user, s.UID, {.Title = "", .IsPinned = true, .TitleColor = "red"}).has_value());
  // The user has one conversation, so the first entry is the one just changed.
  auto item = agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user})->at(0);
  EXPECT_EQ(item.Title, "");
  EXPECT_TRUE(item.IsPinned);
  EXPECT_EQ(item.TitleColor, "red");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE title IS NULL"), 1) << "an empty title is no title";
  // Only the colour is present in this update, so the pin set before must survive; the count below
  // checks both columns.
  ASSERT_TRUE(agent->UpdateChat(ctx, ws, user, s.UID, {.TitleColor = ""}).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE title_color IS NULL AND is_pinned = 1"), 1);

  // A user other than the owner, and then the owner under another workspace, both get the answer
  // for a conversation that does not exist.
  EXPECT_TRUE(base::Is(agent->UpdateChat(ctx, ws, stranger, s.UID, {.Title = "mine"}).error(), store::ErrNotFound));
  EXPECT_TRUE(base::Is(agent->MarkChatSeen(ctx, MakeWorkspace(), user, s.UID).error(), store::ErrNotFound));

  Say(s, "first");
  model::AgentStep silent;
  silent.SessionID = s.ID;
  silent.Seq = *agent->NextSeq(ctx, s.ID);
  silent.Kind = "assistant";
  // Only line breaks: the step is saved, but it must not count as a message.
  silent.Text = "\n\n";
  ASSERT_TRUE(agent->SaveStep(ctx, silent).has_value());
  // An old time is written on purpose, so the recent time checked below can only come from
  // TouchChat.
  Exec("UPDATE agent_sessions SET last_message_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(agent->TouchChat(ctx, s.ID).has_value());
  auto got = agent->GetSession(ctx, ws, s.ID);
  EXPECT_EQ(got->MessageCount, 1) << "a step without text adds no message";
  ASSERT_TRUE(got->LastMessageAt.has_value());
  // An hour of slack is enough to tell a fresh time from the one set in 2020 without depending on
  // the exact clock.
  EXPECT_GT(*got->LastMessageAt, base::SystemClock().Now() - std::chrono::hours(1));

  // A turn's end writes the same counters and the status in one go: a final
  // status stamps the completion, a waiting one clears it.
  Say(s, "second");
  Exec("UPDATE agent_sessions SET last_message_at = '2020-01-01 00:00:00'");
  // The order matters: the completed status sets the completion time first, so the waiting status
  // has something to clear.
  for (const auto& [status, completed] : {std::pair{"completed", true}, std::pair{"waiting_user", false}}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(agent->FinishTurn(ctx, s.ID, status).has_value());
    got = agent->GetSession(ctx, ws, s.ID);
    EXPECT_EQ(got->Status, status);
    EXPECT_EQ(got->CompletedAt.has_value(), completed);
    // Two texts were said, "first" and "second"; the blank assistant step between them is still
    // not counted.
    EXPECT_EQ(got->MessageCount, 2);
    EXPECT_GT(*got->LastMessageAt, base::SystemClock().Now() - std::chrono::hours(1));
  }
  EXPECT_TRUE(agent->FinishTurn(ctx, s.ID + 1000, "completed").has_value()) << "a missing conversation is no error";

  EXPECT_TRUE(base::Is(agent->DeleteChat(ctx, ws, stranger, s.UID).error(), store::ErrNotFound));
  // The steps and messages are not deleted separately, so the empty tables below show that they go
  // along with the conversation.
  ASSERT_TRUE(agent->DeleteChat(ctx, ws, user, s.UID).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps"), 0) << "the transcript goes with its conversation";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages"), 0);
  // The second delete finds no row and says so.
  EXPECT_TRUE(base::Is(agent->DeleteChat(ctx, ws, user, s.UID).error(), store::ErrNotFound));
}

// Pages read one after another from the place the last one ended list every
// conversation once, in the order of one long read, through pins, equal
// times and a search; a conversation above the place moving to the top
// leaves the rest of the pages as they were.
TEST_F(ChatListTest, PagesGoOnWhereTheLastEndedAndOneIsReadByItsId) {
  // The fixture makes nine conversations with one-digit numbers; a later step reads the number
  // back from the title.
  std::vector<model::AgentSession> made;
  for (int i = 0; i < 9; ++i) made.push_back(MakeSession(ws, user, "plan " + std::to_string(i)));
  // Three share their start to the millisecond, so only their number orders them.
  Exec(
      "UPDATE agent_sessions SET started_at = '2024-05-01 10:00:00.250' WHERE title IN ('plan 1', 'plan 2', 'plan 3')");
  Exec("UPDATE agent_sessions SET started_at = '2024-05-01 09:00:00.000' WHERE title = 'plan 4'");
  // Two pins make small pages end inside the pinned part and cross over from it into the rest.
  ASSERT_TRUE(agent->UpdateChat(ctx, ws, user, made[5].UID, {.IsPinned = true}).has_value());
  ASSERT_TRUE(agent->UpdateChat(ctx, ws, user, made[6].UID, {.IsPinned = true}).has_value());
  Say(made[7], "the plan for the garden");
  MakeSession(ws, MakeUser(), "plan of someone else");

  // Reads page after page until an empty one and returns all titles in the order they came.
  auto read_all = [&](const std::string& query, int limit) {
    std::vector<std::string> out;
    std::optional<store::ChatCursor> after;
    // Nine rows at one per page take ten reads, the last of them empty. The bound of twenty keeps
    // a cursor that does not advance from looping for ever.
    for (int pages = 0; pages < 20; ++pages) {
      auto page =
          agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user, .Query = query, .Limit = limit, .After = after});
      EXPECT_TRUE(page.has_value()) << page.error().Message();
      if (!page || page->empty()) break;
      for (const auto& item : *page) out.push_back(item.Title);
      const auto& last = page->back();
      // The cursor takes ListedAt, the time the list sorts by. LastMessageAt would not do, as a
      // conversation without messages has none.
      after = store::ChatCursor{last.IsPinned, last.ListedAt, last.ID};
    }
    return out;
  };
  // The page sizes 1, 2 and 4 put the page ends at different places among the pins and the three
  // equal times.
  for (int limit : {1, 2, 4}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(read_all("", limit), Titles("", 200));
    EXPECT_EQ(read_all("plan", limit), Titles("plan", 200));
  }
  EXPECT_EQ(Titles("", 200).size(), 9u);

  // The first page ends; then a conversation on it gets a new message.
  auto first = agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user, .Limit = 4});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 4u);
  const auto& last = first->back();
  // What follows the first page is read before anything moves, as the value to compare with later.
  const std::vector<std::string> rest_before = [&] {
    auto r = agent->ListChats(ctx, {.WorkspaceID = ws,
                                    .UserID = user,
                                    .Limit = 200,
                                    .After = store::ChatCursor{last.IsPinned, last.ListedAt, last.ID}});
    std::vector<std::string> t;
    for (const auto& item : *r) t.push_back(item.Title);
    return t;
  }();
  // Index 2 is the first entry after the two pins, and its title's last digit is its index in
  // made. It already lies above the cursor at index 3, so a new message must not change what
  // follows.
  Say(made[first->at(2).Title.back() - '0'], "moved up");
  auto rest = agent->ListChats(ctx, {.WorkspaceID = ws,
                                     .UserID = user,
                                     .Limit = 200,
                                     .After = store::ChatCursor{last.IsPinned, last.ListedAt, last.ID}});
  ASSERT_TRUE(rest.has_value());
  std::vector<std::string> rest_after;
  for (const auto& item : *rest) rest_after.push_back(item.Title);
  EXPECT_EQ(rest_after, rest_before);

  // One conversation by its id reads as the list shows it.
  auto listed = agent->ListChats(ctx, {.WorkspaceID = ws, .UserID = user, .Limit = 200});
  ASSERT_TRUE(listed.has_value());
  // Reads each listed conversation alone and compares the fields, among them ListedAt, which
  // depends on the shared select.
  for (const auto& item : *listed) {
    auto one = agent->GetChat(ctx, ws, user, item.UID);
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_EQ(one->ID, item.ID);
    EXPECT_EQ(one->Title, item.Title);
    EXPECT_EQ(one->IsPinned, item.IsPinned);
    EXPECT_EQ(one->ListedAt, item.ListedAt);
    EXPECT_EQ(one->MessageCount, item.MessageCount);
  }
  // A real uid under another user, a real uid under another workspace and an unknown uid all give
  // the same answer.
  EXPECT_TRUE(base::Is(agent->GetChat(ctx, ws, MakeUser(), made[0].UID).error(), store::ErrNotFound))
      << "someone else's";
  EXPECT_TRUE(base::Is(agent->GetChat(ctx, MakeWorkspace(), user, made[0].UID).error(), store::ErrNotFound));
  EXPECT_TRUE(base::Is(agent->GetChat(ctx, ws, user, "no-such-chat").error(), store::ErrNotFound));
}

}  // namespace
}  // namespace kuv::store::sqlstore
