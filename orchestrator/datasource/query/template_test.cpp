/*
 * Checks the query template from form to bound tool, mostly by comparing exact texts, so a
 * reworded message or label fails here. Flat form settings go through Build to a stored document,
 * which ParseConfig reads back into a connection, an access level and a policy; Fields,
 * Documentation, Bind and Test are tried against the same kinds of document. The fixture's tests
 * rely on drivers and SQL analyzers registered once before the first of them runs. No test opens a
 * database: the binding cases end in a refusal or in a success that needs no connection.
 */
#include "datasource/query/template.h"

#include <gtest/gtest.h>

#include "datasource/drivers/drivers.h"
#include "datasource/query/hiding_analyzer_test.h"
#include "sqlguard/analyzer.h"
#include "sqlguard/sentences.h"
#include "sqlguard/sqlserver/analyzer.h"

namespace kuv::datasource::query {
namespace {

// Stands in for a chat application that is never connected: no machine is online and each dial
// fails. Passing it still gives the template a non-null machines pointer, which is what separates
// "can carry connections" from "cannot" in these tests.
struct NoMachines : tool::Machines {
  base::Result<int> Dial(const base::Context&, int64_t, const std::string&, const std::string&, int,
                         const std::string&) override {
    return base::Fail("the chat application is not connected on this computer");
  }
  bool Online(int64_t, const std::string&) override { return false; }
};

class TemplateTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once for the suite, before its first test. MySQL and SQLite get the
  // hiding analyzer from the test header, while SQL Server registers its own, so policies on those
  // three drivers have an analyzer behind them. TemplateKitTest is a separate suite and does not
  // run this.
  static void SetUpTestSuite() {
    drivers::RegisterAll();
    UseHidingAnalyzer("mysql");
    UseHidingAnalyzer("sqlite");
    sqlguard::sqlserver::Register();
  }

  static std::string Doc(const char* json) { return base::Json::parse(json).dump(); }
};

TEST_F(TemplateTest, ReadingStoredDocuments) {
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // empty when it reads
  };
  // The driver is trimmed and lower-cased before it is matched, but access is not: "  MySQL "
  // reads and "READ" is refused. "records" is accepted too, although the refusal names only read,
  // write and both. A host of one space counts as missing, and a file database is asked for its
  // file instead of a host.
  const Case cases[] = {
      {"records access", R"({"driver":"mysql","host":"h","database":"d","access":"records"})", ""},
      {"driver trimmed and lower-cased", R"({"driver":"  MySQL ","host":"h","database":"d","access":"read"})", ""},
      {"no access", R"({"driver":"mysql","host":"h","database":"d"})", "access must be read, write, or both"},
      {"access in capitals", R"({"driver":"mysql","host":"h","database":"d","access":"READ"})",
       "access must be read, write, or both"},
      {"unknown driver", R"({"driver":"db2","host":"h","database":"d","access":"read"})",
       R"(unsupported database driver "db2")"},
      {"not JSON", "{", "the tool's configuration could not be read"},
      {"no host", R"({"driver":"postgres","host":" ","database":"d","access":"read"})",
       "a host and a database are required"},
      {"no file", R"({"driver":"sqlite","access":"read"})", "the database file is required"},
      {"SQL Server policy",
       R"({"driver":"sqlserver","host":"h","database":"d","access":"read","policy":{"tables":"orders",)"
       R"("fields":"orders.card"}})",
       ""},
      {"allowlist without tables",
       R"({"driver":"mysql","host":"h","database":"d","access":"read","policy":{"table_mode":"allowlist"}})",
       "the Table rule is allowlist, so the Tables box cannot be empty. List the tables this tool may use, one per "
       "line. To let it use every table, set the Table rule to denylist instead."},
  };
  for (const auto& c : cases) {
    auto s = ParseConfig(c.doc);
    if (std::string(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // A case that reads when it should not has no error to compare, so the test stops here
      // instead of going on to error().
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(TemplateTest, FileDatabasesDropNetworkSettingsAndTicksAreTexts) {
  // The document asks for an SSH tunnel, verified TLS and the chat route, none of which applies to
  // a file. ParseConfig drops them without an error, so settings left over from another driver do
  // not make the document unreadable.
  auto file = ParseConfig(
      R"({"driver":"sqlite","database":"f1","access":"both","ssh":{"host":"bastion"},"tls":{"mode":"verify"},)"
      R"("reach":{"chat":"yes"}})");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_FALSE(file->Connection.SSH);
  EXPECT_EQ(file->Connection.TLS.Mode, "disable");
  EXPECT_FALSE(file->ThroughChat);

  auto ticks =
      ParseConfig(R"({"driver":"mysql","host":"h","database":"d","access":"both","allow":{"call_routines":"yes",)"
                  R"("create_triggers":true,"create_routines":" On "},"reach":{"chat":true}})");
  ASSERT_TRUE(ticks);
  // Rights count only when given as a ticked text: "yes" and " On " are kept, the JSON boolean
  // true for create_triggers is not. The chat setting is more lenient, as the boolean in
  // reach.chat does switch it on below.
  EXPECT_EQ(ticks->Allowed, (std::set<std::string>{"call_routines", "create_routines"}));
  EXPECT_TRUE(ticks->ThroughChat);
  EXPECT_EQ(ticks->Connection.TLS.Mode, "disable");
  // The same setting under the flat key "reach.chat", as the form names it, instead of nested
  // under "reach".
  auto flat = ParseConfig(R"({"driver":"mysql","host":"h","database":"d","access":"both","reach.chat":"1"})");
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->ThroughChat);
}

TEST_F(TemplateTest, FormsFollowTheDriver) {
  NoMachines machines;
  // The template keeps a raw pointer to the machines, so they are declared first and outlive it.
  QueryTemplate with_chat(&machines);
  auto mysql = with_chat.Fields("mysql");
  ASSERT_TRUE(mysql) << mysql.error().Message();
  std::vector<std::string> titles, keys;
  for (const auto& s : *mysql) titles.push_back(s.Title);
  for (const auto& f : (*mysql)[0].Fields) keys.push_back(f.Key);
  EXPECT_EQ(titles, (std::vector<std::string>{"Connection", "TLS", "SSH tunnel", "Policy"}));
  // The order matters as well as the keys. Access is slotted in after the endpoint fields host and
  // port, and reach.chat comes last, offered here by a template that was given machines.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"host", "port", "access", "database", "username", "password", "reach.chat"}));
  const auto& policy = mysql->back();
  EXPECT_EQ(policy.Fields.back().Key, "allow.create_triggers");
  EXPECT_TRUE(policy.Fields.back().Help.starts_with("A trigger runs on somebody else's write"));
  EXPECT_NE(policy.Hint.find("take the grant away from the database account too."), std::string::npos);

  QueryTemplate plain;
  auto sqlite = plain.Fields("sqlite");
  ASSERT_TRUE(sqlite);
  // Stops the test on a different count, because the lines below index both sections directly.
  ASSERT_EQ(sqlite->size(), 2u) << "a file database has no TLS or SSH sections";
  EXPECT_EQ((*sqlite)[0].Fields[0].Key, "access") << "before the first field that is not an endpoint";
  EXPECT_EQ((*sqlite)[0].Fields[1].Key, "database");
  EXPECT_EQ((*sqlite)[1].Fields.size(), 4u) << "SQLite has no rights to tick";
  auto sqlserver = plain.Fields("sqlserver");
  ASSERT_TRUE(sqlserver);
  EXPECT_EQ(sqlserver->back().Title, "Policy");
  auto unknown = plain.Fields("db2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(unknown database driver "db2")");
  // These are dotted paths into the settings, so a nested secret such as the SSH passphrase is
  // named with its section. A new secret field has to appear in this list too.
  EXPECT_EQ(plain.SecretPaths("mysql"), (std::vector<std::string>{"password", "tls.client_key", "ssh.password",
                                                                  "ssh.private_key", "ssh.passphrase"}));
}

TEST_F(TemplateTest, BuildsTheToolFromTheForm) {
  QueryTemplate t;
  tool::Input in;
  in.Alias = "  Shop_DB ";
  in.Variant = "mysql";
  // Settings arrive flat, with dotted keys and the port as text. Build nests them, so "tls.mode"
  // is read back below as stored["tls"]["mode"].
  in.Settings =
      base::Json{{"host", "db.internal"}, {"port", "3307"}, {"database", "shop"},    {"username", "u"},
                 {"access", "read"},      {"ssh.host", ""}, {"tls.mode", "require"}, {"policy.tables", "audit_*"}};
  // Replaces the description of sql alone; in the schema compared below, max_rows and params keep
  // the template's own wording.
  in.ParamDescriptions["sql"] = "One SELECT.";
  auto built = t.Build(in);
  ASSERT_TRUE(built) << built.error().Message();
  // The alias is trimmed and lower-cased before the prefix is added: "  Shop_DB " becomes shop_db,
  // then query_shop_db.
  EXPECT_EQ(built->Schema.Name, "query_shop_db");
  EXPECT_EQ(built->Schema.FriendlyName, "Query shop_db (mysql, read)");
  EXPECT_EQ(built->Schema.Risk, "read_only");
  EXPECT_EQ(built->Schema.Kind, "custom");
  EXPECT_TRUE(built->Schema.Description.starts_with("Read from a mysql database by running SQL (Query shop_db"));
  // Members in ascending order at every level, as every tool schema is written.
  EXPECT_EQ(built->Schema.InputSchema,
            R"({"properties":{"max_rows":{"description":"Optional cap on how many rows to return, up to the tool's )"
            R"(own limit.","type":"integer"},"params":{"description":"Optional positional values for the ? )"
            R"(placeholders in sql, in order.","items":{},"type":"array"},"sql":{"description":"One SELECT.",)"
            R"("type":"string"}},"required":["sql"],"type":"object"})");
  auto stored = base::Json::parse(built->Config);
  EXPECT_EQ(stored["driver"], "mysql");
  EXPECT_EQ(stored["tls"]["mode"], "require");
  EXPECT_EQ(stored["policy"]["tables"], "audit_*");
  EXPECT_EQ(built->Guide, t.DefaultGuide());

  // One alias for each rule: a leading digit, a hyphen, and a length of 50 characters. All three
  // get the same message, which does not mention length; the 49-character alias after the loop
  // fixes the limit from the other side.
  for (const char* bad : {"1shop", "shop-db", "a2345678901234567890123456789012345678901234567890"}) {
    in.Alias = bad;
    auto refused = t.Build(in);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(),
              "the name must start with a letter and use only lowercase letters, numbers, and underscores");
  }
  in.Alias = "a234567890123456789012345678901234567890123456789";
  EXPECT_TRUE(t.Build(in)) << "49 characters are allowed";
  in.Alias = "ok";
  in.Settings.erase("access");
  auto no_access = t.Build(in);
  ASSERT_FALSE(no_access);
  EXPECT_EQ(no_access.error().Message(), "access must be read, write, or both");
}

TEST_F(TemplateTest, SQLServerToolKeepsItsPolicy) {
  QueryTemplate t;
  tool::Input in;
  in.Alias = "sales";
  in.Variant = "sqlserver";
  // The two tables are separated by a line break, as typed in a multi-line box. The stored
  // document keeps that text unchanged, and splitting it into names is left to whoever reads it.
  in.Settings = base::Json{{"host", "mssql.internal"},
                           {"database", "sales"},
                           {"access", "read"},
                           {"policy.tables", "orders\ncustomers"},
                           {"policy.field_mode", "denylist"},
                           {"policy.fields", "customers.ssn"}};
  auto built = t.Build(in);
  ASSERT_TRUE(built) << built.error().Message();
  auto stored = base::Json::parse(built->Config);
  EXPECT_EQ(stored["driver"], "sqlserver");
  EXPECT_EQ(stored["policy"]["tables"], "orders\ncustomers");
  EXPECT_EQ(stored["policy"]["fields"], "customers.ssn");
  // Reads the built document back the way a stored one is read, which shows that the policy
  // survives the trip and is in force, not merely present as text.
  auto read = ParseConfig(built->Config);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->Policy.Active());
}

TEST_F(TemplateTest, DocumentationSaysWhatIsKeptBack) {
  QueryTemplate t;
  // Without a policy there are two topics and the note says nothing of hidden fields. A policy
  // adds the third topic, which the next document brings out.
  auto open = t.Documentation(Doc(R"({"driver":"sqlite","database":"f","access":"read"})"));
  EXPECT_EQ(open.Topics.size(), 2u);
  EXPECT_EQ(open.Note.find("kept back"), std::string::npos);
  EXPECT_NE(open.Topics[1].Body.find("at most 200 rows by default and 2000 at the most"), std::string::npos);
  EXPECT_NE(open.Topics[1].Body.find("given 20 seconds"), std::string::npos);

  // The table list has a blank line and stray spaces around customers. The guide still lists
  // exactly two names, so blank lines are skipped and each name is trimmed.
  auto kept = t.Documentation(
      Doc(R"({"driver":"mysql","host":"h","database":"d","access":"read","policy":{"table_mode":"allowlist",)"
          R"("tables":"orders\n\n customers ","field_mode":"denylist","fields":"customers.ssn"}})"));
  ASSERT_EQ(kept.Topics.size(), 3u);
  EXPECT_NE(kept.Note.find("some fields come back as [hidden]"), std::string::npos);
  EXPECT_EQ(kept.Topics[0].Edges.size(), 2u);
  const std::string& body = kept.Topics[2].Body;
  EXPECT_NE(body.find("Tables you can reach, and no others:\n- orders\n- customers\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("ssn"), std::string::npos) << "a field denylist is never listed";
  // Documentation returns no error, so a driver it does not know yields an empty result instead of
  // a refusal.
  EXPECT_TRUE(t.Documentation(R"({"driver":"db2"})").Topics.empty());
}

// The guard refuses a hidden field anywhere but the select list; the
// administrator's hint and the model's guide must not promise otherwise.
TEST_F(TemplateTest, TheTextsSayWhatTheGuardRefuses) {
  const std::string refused = "filter, join, group or sort rows";
  // Ties the phrase to the guard's real message first. If the guard is reworded, the test stops
  // here, before the hints and the guide are compared with an outdated phrase.
  ASSERT_NE(sqlguard::HiddenInFilter("ssn").find(refused), std::string::npos) << "the guard's own words";
  QueryTemplate t;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* driver : {"mysql", "postgres", "sqlite", "sqlserver"}) {
    auto sections = t.Fields(driver);
    ASSERT_TRUE(sections) << driver;
    // The policy section is the last one for each driver, and its hint is the text an
    // administrator reads.
    texts.emplace_back(std::string(driver) + " hint", sections->back().Hint);
  }
  auto guide = t.Documentation(Doc(R"({"driver":"postgres","host":"h","database":"d","access":"read",)"
                                   R"("policy":{"field_mode":"denylist","fields":"customers.ssn"}})"));
  ASSERT_EQ(guide.Topics.size(), 3u);
  texts.emplace_back("guide", guide.Topics[2].Body);
  for (const auto& [name, text] : texts) {
    EXPECT_NE(text.find(refused), std::string::npos) << name << ": " << text;
    // Phrases that would tell the reader a hidden field can still be used to filter, which the
    // guard refuses.
    for (const char* promise : {"still work", "narrowed down by filtering"}) {
      EXPECT_EQ(text.find(promise), std::string::npos) << name << ": " << text;
    }
  }
}

TEST_F(TemplateTest, BindingAndTests) {
  QueryTemplate t;
  // This template has no machines, so a document that asks for the chat route is refused when it
  // is bound, not at the first call.
  auto chat = t.Bind(Doc(R"({"driver":"mysql","host":"h","database":"d","access":"read","reach":{"chat":"on"}})"), "x");
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().Message(), "this installation cannot reach a database through the chat application");
  // The same document gets a different refusal here: BindAsGiven rules out the chat route for this
  // kind of connection, whatever the installation can carry.
  auto given =
      t.BindAsGiven(Doc(R"({"driver":"mysql","host":"h","database":"d","access":"read","reach":{"chat":"on"}})"));
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().Message(), "a connection KUV worked out is never carried through the chat application");

  NoMachines machines;
  QueryTemplate carried(&machines);
  // A carried tool's test does not touch the database.
  EXPECT_TRUE(
      carried.Test(base::Context::Background(),
                   Doc(R"({"driver":"mysql","host":"10.1.2.3","database":"d","access":"read","reach.chat":"1"})")));
  // KeptDatabases was not called on this template, so a file id cannot be turned into a path and
  // the test fails with that reason.
  auto kept = t.Test(base::Context::Background(), Doc(R"({"driver":"sqlite","database":"f1","access":"read"})"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "this installation keeps no SQLite databases");
}

TEST(TemplateKitTest, TicksAndChatReach) {
  // Spaces and case are ignored, but the accepted words are a fixed set: "y" and "checked" do not
  // count as ticks.
  for (const char* yes : {"1", "on", " YES ", "True"}) EXPECT_TRUE(tool::Ticked(yes)) << yes;
  for (const char* no : {"", "0", "off", "y", "checked"}) EXPECT_FALSE(tool::Ticked(no)) << no;
  EXPECT_TRUE(tool::ReachChat(R"({"reach":{"chat":true}})"));
  EXPECT_TRUE(tool::ReachChat(R"({"reach.chat":1})"));
  // The nested "no" settles the answer, so the flat "yes" beside it is not used as a fallback.
  EXPECT_FALSE(tool::ReachChat(R"({"reach":{"chat":"no"},"reach.chat":"yes"})")) << "the nested form is read first";
  // Text that cannot be parsed counts as not asking for the chat route, since the answer is a
  // plain yes or no with no room for an error.
  EXPECT_FALSE(tool::ReachChat("not json"));
}

}  // namespace
}  // namespace kuv::datasource::query
