#include "app/transfer/bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/passphrase.h"
#include "ziparchive/writer.h"
#include "ziparchive/zipwriter.h"

namespace kuv::app::transfer {
namespace {

using base::Json;

// The entries of an archive in the order they are written.
struct Entries {
  std::vector<std::pair<std::string, std::string>> list;

  void Set(const std::string& name, std::string bytes) {
    for (auto& [n, b] : list) {
      if (n == name) {
        b = std::move(bytes);
        return;
      }
    }
    list.emplace_back(name, std::move(bytes));
  }
  void Drop(const std::string& name) {
    std::erase_if(list, [&](const auto& e) { return e.first == name; });
  }
  std::string Zip() const {
    ziparchive::Writer w;
    for (const auto& [n, b] : list) EXPECT_TRUE(w.Add(n, b, true)) << n;
    return w.Finish().value();
  }
};

// A small valid bundle: one vendor, one model of it, one agent, one app.
struct Fixture {
  Manifest m;
  BundleVendor vendor{.Name = "Acme", .VendorKey = "openai", .BaseURL = "", .Status = "active"};
  BundleModel model{.Name = "Acme/gpt", .Vendor = "Acme", .ModelKey = "gpt", .Type = "chat", .Status = "active"};
  BundleAgent agent{.Key = "helper", .Name = "Helper", .Status = "active"};
  BundleApp app{.Name = "app_one", .Title = "One", .DataAccess = "records"};
  Entries extra;

  Fixture() {
    m.ExportedAt = "2026-01-02T03:04:05Z";
    m.Vendors = {"Acme"};
    m.Models = {"Acme/gpt"};
    m.Agents = {"helper"};
    m.Apps = {"app_one"};
    m.Labels = {{"vendor:Acme", "Acme"}, {"agent:helper", "Helper"}};
  }

  Entries Build() const {
    Entries e;
    e.Set("agents/000.json", EntryText(ToJson(agent)));
    e.Set("vendors/000.json", EntryText(ToJson(vendor)));
    e.Set("models/000.json", EntryText(ToJson(model)));
    e.Set("apps/000.json", EntryText(ToJson(app)));
    e.Set("apps/000/build.zip", "build");
    for (const auto& [n, b] : extra.list) e.Set(n, b);
    e.Set("manifest.json", EntryText(ToJson(m)));
    return e;
  }
};

std::string DetailOf(const base::Error& e) { return e.Message(); }

TEST(Bundle, AValidArchiveReadsBackWhatWasWritten) {
  Fixture f;
  f.agent.FileRules = {{{"png"}, "Acme/gpt"}};
  f.agent.ApprovalTTLSeconds = 60;
  auto b = ReadBundle(base::Context::Background(), f.Build().Zip(), "");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->Vendors.size(), 1u);
  EXPECT_EQ(b->Vendors[0].VendorKey, "openai");
  ASSERT_EQ(b->Agents.size(), 1u);
  EXPECT_EQ(b->Agents[0].ApprovalTTLSeconds, 60);
  ASSERT_EQ(b->Agents[0].FileRules.size(), 1u);
  EXPECT_EQ(b->Agents[0].FileRules[0].Model, "Acme/gpt");
  ASSERT_EQ(b->Apps.size(), 1u);
  EXPECT_EQ(b->Apps[0].Build, "build");
  EXPECT_EQ(b->Label("agent", "helper"), "Helper");
  EXPECT_EQ(b->Label("model", "Acme/gpt"), "Acme/gpt");
}

TEST(Bundle, EntriesAreWrittenIndentedWithKeysInTheirOrder) {
  BundleVendor v{
      .Name = "Acme", .VendorKey = "openai", .BaseURL = "", .Settings = {{"z", "1"}, {"a", "2"}}, .Status = "active"};
  EXPECT_EQ(EntryText(ToJson(v)),
            "{\n  \"name\": \"Acme\",\n  \"vendor_key\": \"openai\",\n  \"base_url\": \"\",\n  \"settings\": {\n"
            "    \"a\": \"2\",\n    \"z\": \"1\"\n  },\n  \"status\": \"active\"\n}\n");
  // Omitted when empty; the compaction object always written.
  const Json agent = ToJson(BundleAgent{.Key = "k", .Name = "n", .Status = "active"});
  std::vector<std::string> keys;
  for (const auto& [k, val] : agent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "name", "instructions", "reasoning", "status", "tools",
                                            "confirm_tools", "brains", "skills", "compacting"}));
  // Text that is not UTF-8 is written, not thrown on.
  EXPECT_NE(EntryText(Json{{"name", std::string("\xff")}}).find("name"), std::string::npos);
  EXPECT_EQ(EntryNumber(0), "000");
  EXPECT_EQ(EntryNumber(42), "042");
  EXPECT_EQ(EntryNumber(1000), "1000");
}

TEST(Bundle, TheStrictReaderMatchesKeysWithoutCaseAndRefusesOthers) {
  BundleVendor v;
  ASSERT_TRUE(FromEntry(R"({"NAME": "Acme", "Vendor_Key": "openai", "status": null} trailing {"x")", v));
  EXPECT_EQ(v.Name, "Acme");
  EXPECT_EQ(v.VendorKey, "openai");
  EXPECT_EQ(v.Status, "");
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{R"({"name": "a", "colour": "red"})", "json: unknown field \"colour\""},
                                         {R"({"name": 3})", "json: \"name\" is not a text"},
                                         {R"({"settings": {"a": 1}})", "json: \"settings\" is not an object of texts"},
                                         {R"([1])", "json: an object was expected"}}) {
    BundleVendor out;
    auto r = FromEntry(c.text, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  BundleModel m;
  EXPECT_FALSE(FromEntry(R"({"context_window": 1.5})", m));
  EXPECT_FALSE(FromEntry("{", m));
}

TEST(Bundle, EveryFaultOfAFileRefusesItWhole) {
  const std::string& plain = ErrNotBundle.Message();
  auto detail = [&](std::string_view d) { return fmt::format("{} ({})", plain, d); };
  struct Case {
    std::string name;
    std::function<void(Fixture&, Entries&)> change;
    std::string want;  // the error's text
  };
  const std::vector<Case> cases{
      {"not a zip",
       [](Fixture&, Entries& e) {
         e.list = {{"", ""}};
       },
       plain},
      {"no manifest", [](Fixture&, Entries& e) { e.Drop("manifest.json"); }, plain},
      {"another format",
       [](Fixture& f, Entries& e) {
         f.m.Format = "zip";
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       plain},
      {"version 0",
       [](Fixture& f, Entries& e) {
         f.m.Version = 0;
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       plain},
      {"version 2",
       [](Fixture& f, Entries& e) {
         f.m.Version = 2;
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       ErrBundleTooNew.Message()},
      {"manifest with a key too many",
       [](Fixture& f, Entries& e) {
         Json j = ToJson(f.m);
         j["extra"] = 1;
         e.Set("manifest.json", EntryText(j));
       },
       detail("manifest.json does not read as an export writes it: json: unknown field \"extra\"")},
      {"a list naming a name twice",
       [](Fixture& f, Entries& e) {
         f.m.Agents = {"helper", "helper"};
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       detail("agents lists \"helper\" twice")},
      {"skills twice",
       [](Fixture& f, Entries& e) {
         f.m.Skills = {"s", "s"};
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       detail("skills lists \"s\" twice")},
      {"apps twice",
       [](Fixture& f, Entries& e) {
         f.m.Apps = {"app_one", "app_one"};
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       detail("apps lists \"app_one\" twice")},
      {"a label of no item",
       [](Fixture& f, Entries& e) {
         f.m.Labels["agent:other"] = "Other";
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       detail("it names \"agent:other\", which is not an item in it")},
      {"a blank label",
       [](Fixture& f, Entries& e) {
         f.m.Labels["agent:helper"] = " \t";
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       detail("\"agent:helper\" has no name a person can read")},
      {"a label of 256 bytes",
       [](Fixture& f, Entries& e) {
         f.m.Labels["agent:helper"] = std::string(256, 'a');
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       detail("\"agent:helper\" has no name a person can read")},
      {"an entry an export never holds", [](Fixture&, Entries& e) { e.Set("readme.txt", "hi"); },
       detail("it holds \"readme.txt\", which an export never contains")},
      {"secrets.bin where the manifest says none", [](Fixture&, Entries& e) { e.Set("secrets.bin", "x"); },
       detail("it holds \"secrets.bin\", which an export never contains")},
      {"a listed entry missing", [](Fixture&, Entries& e) { e.Drop("vendors/000.json"); }, plain},
      {"a vendor record with a key too many",
       [](Fixture& f, Entries& e) {
         Json j = ToJson(f.vendor);
         j["api_key"] = "sk";
         e.Set("vendors/000.json", EntryText(j));
       },
       detail("vendors/000.json does not read as an export writes it: json: unknown field \"api_key\"")},
      {"a vendor of another name",
       [](Fixture& f, Entries& e) {
         f.vendor.Name = "Other";
         e.Set("vendors/000.json", EntryText(ToJson(f.vendor)));
       },
       detail("vendor 1 is \"Other\", the manifest says \"Acme\"")},
      {"a model whose name is not its vendor and key",
       [](Fixture& f, Entries& e) {
         f.model.ModelKey = "other";
         e.Set("models/000.json", EntryText(ToJson(f.model)));
       },
       detail("model 1 is \"Acme/gpt\", the manifest says \"Acme/gpt\"")},
      {"an agent of another key",
       [](Fixture& f, Entries& e) {
         f.agent.Key = "other";
         e.Set("agents/000.json", EntryText(ToJson(f.agent)));
       },
       detail("agent 1 is \"other\", the manifest says \"helper\"")},
      {"a listed skill without its package",
       [](Fixture& f, Entries& e) {
         f.m.Skills = {"s"};
         e.Set("manifest.json", EntryText(ToJson(f.m)));
       },
       plain},
      {"an app of another name",
       [](Fixture& f, Entries& e) {
         f.app.Name = "app_two";
         e.Set("apps/000.json", EntryText(ToJson(f.app)));
       },
       detail("app 1 is \"app_two\", the manifest says \"app_one\"")},
      {"an app with files and no records",
       [](Fixture& f, Entries& e) {
         f.app.Files = true;
         e.Set("apps/000.json", EntryText(ToJson(f.app)));
       },
       detail("app \"app_one\" has the files it keeps without its records")},
      {"an app part it does not claim", [](Fixture&, Entries& e) { e.Set("apps/000/source.zip", "src"); },
       detail("app \"app_one\" says it has source.zip: false, and it is there: true")},
      {"an app without its build", [](Fixture&, Entries& e) { e.Drop("apps/000/build.zip"); },
       detail("app \"app_one\" says it has build.zip: true, and it is there: false")},
      {"a JSON entry declaring one byte past its limit",
       [](Fixture&, Entries& e) {
         // The real entry is small; only its headers lie. It is refused
         // before it is unpacked.
         e.list.clear();
         e.Set("raw", ziparchive::testkit::Declare(Fixture().Build().Zip(), uint32_t{32u << 20} + 1));
       },
       plain},
  };
  for (const Case& c : cases) {
    Fixture f;
    Entries e = f.Build();
    c.change(f, e);
    const std::string zip = e.list.size() == 1 && e.list[0].first == "raw"  ? e.list[0].second
                            : e.list.size() == 1 && e.list[0].first.empty() ? "not a zip"
                                                                            : e.Zip();
    auto b = ReadBundle(base::Context::Background(), zip, "");
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(DetailOf(b.error()), c.want) << c.name;
    EXPECT_TRUE(base::Is(b.error(), ErrNotBundle) || base::Is(b.error(), ErrBundleTooNew)) << c.name;
  }
}

// Every part of an app is there exactly when its record says so; the
// parts that are there are read into the carried app.
TEST(Bundle, AnAppsPartsAreThereExactlyWhenItsRecordSaysSo) {
  const std::string& plain = ErrNotBundle.Message();
  struct Part {
    std::string entry;
    bool BundleApp::*claim;  // null: always claimed
    std::string CarriedApp::*bytes;
  };
  const std::vector<Part> parts = {{"build.zip", nullptr, &CarriedApp::Build},
                                   {"source.zip", &BundleApp::Source, &CarriedApp::Source},
                                   {"records", &BundleApp::Records, &CarriedApp::Records},
                                   {"files.zip", &BundleApp::Files, &CarriedApp::Files}};
  for (const Part& part : parts) {
    for (bool claimed : {true, false}) {
      for (bool present : {true, false}) {
        if (part.claim == nullptr && !claimed) continue;
        Fixture f;
        f.app.Records = true;  // files come only with records
        for (const Part& other : parts) {
          if (other.claim != nullptr) f.app.*other.claim = other.claim == part.claim ? claimed : true;
        }
        Entries e = f.Build();
        for (const Part& other : parts) e.Set("apps/000/" + other.entry, other.entry + " bytes");
        if (!present) e.Drop("apps/000/" + part.entry);
        if (part.entry == "records" && !claimed) {
          f.app.Files = false;
          e.Drop("apps/000/files.zip");
        }
        e.Set("apps/000.json", EntryText(ToJson(f.app)));
        auto b = ReadBundle(base::Context::Background(), e.Zip(), "");
        const std::string where = fmt::format("{} claimed {} present {}", part.entry, claimed, present);
        if (claimed == present) {
          ASSERT_TRUE(b) << where << ": " << b.error().Message();
          ASSERT_EQ(b->Apps.size(), 1u);
          EXPECT_EQ(b->Apps[0].*part.bytes, present ? part.entry + " bytes" : "") << where;
          continue;
        }
        ASSERT_FALSE(b) << where;
        EXPECT_EQ(b.error().Message(), fmt::format("{} (app \"app_one\" says it has {}: {}, and it is there: {})",
                                                   plain, part.entry, claimed, present))
            << where;
      }
    }
  }
}

TEST(Bundle, ADirectoryEntryAndALabelOf255BytesAreAccepted) {
  Fixture f;
  f.m.Labels["agent:helper"] = std::string(255, 'a');
  Entries e = f.Build();
  e.Set("agents/", "");
  auto b = ReadBundle(base::Context::Background(), e.Zip(), "");
  ASSERT_TRUE(b) << b.error().Message();
}

TEST(Bundle, AnEntryOfExactlyItsLimitReadsAndOneByteMoreIsRefused) {
  for (const uint64_t size : {kEntryLimit, kEntryLimit + 1}) {
    Fixture f;
    Entries e = f.Build();
    std::string text = EntryText(ToJson(f.vendor));
    text.resize(size, ' ');  // what follows the value is not looked at
    e.Set("vendors/000.json", std::move(text));
    auto b = ReadBundle(base::Context::Background(), e.Zip(), "");
    EXPECT_EQ(b.has_value(), size == kEntryLimit) << size;
  }
}

TEST(Bundle, OneReadUnpacksNoMoreThanItsBudgetInAll) {
  Fixture f;
  f.app.Records = true;
  f.extra.Set("apps/000/build.zip", std::string(600 << 10, 'b'));
  f.extra.Set("apps/000/records", std::string(600 << 10, 'r'));
  const std::string zip = f.Build().Zip();
  auto over = ReadBundle(base::Context::Background(), zip, "", 1 << 20);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrNotBundle));
  EXPECT_EQ(over.error().Message(),
            fmt::format("{} (it unpacks to more than 1048576 bytes in all)", ErrNotBundle.Message()));
  EXPECT_TRUE(ReadBundle(base::Context::Background(), zip, "", 2 << 20));
}

TEST(Bundle, LockedFilesOpenOnlyWithTheirPassphraseAndSecretsOnlyWithOne) {
  const auto ctx = base::Context::Background();
  Fixture f;
  f.m.Secrets = true;
  SealedSecrets secrets;
  secrets.Vendors["Acme"] = "sk-live";
  const std::string sealed = crypto::SealWithPassphrase("correct horse", EntryText(ToJson(secrets))).value();
  f.extra.Set("secrets.bin", sealed);
  const std::string archive = f.Build().Zip();

  // An unlocked archive holding secrets needs the passphrase for them.
  auto locked = ReadBundle(ctx, archive, "");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrBundleLocked));

  auto file = LockBundle("correct horse", archive);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("KUVX\x01"));
  EXPECT_EQ(file->size(), 4 + 45 + archive.size());

  auto b = ReadBundle(ctx, *file, "correct horse");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Keys.at("Acme"), "sk-live");

  struct Case {
    std::string name;
    std::string file;
    std::string passphrase;
    const base::Error* want;
  };
  for (const Case& c : std::vector<Case>{
           {"locked without a passphrase", *file, "", &ErrBundleLocked},
           {"a wrong passphrase", *file, "wrong horse", &crypto::ErrWrongPassphrase},
           {"cut short", file->substr(0, 40), "correct horse", &crypto::ErrWrongPassphrase},
           {"empty", "", "correct horse", &ErrNotBundle},
           {"three bytes of the magic", "KUV", "correct horse", &ErrNotBundle},
       }) {
    auto r = ReadBundle(ctx, c.file, c.passphrase);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
  }
  EXPECT_EQ(LockBundle("", archive).error().Message(), "crypto: a passphrase is required");
}

TEST(Bundle, SecretsForItemsTheFileDoesNotHoldAreRefused) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::function<void(SealedSecrets&)> fill;
    std::string plaintext;  // used instead when not empty
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {[](SealedSecrets& s) { s.Tools["sql_x"]["password"] = "p"; }, "",
            "it holds passwords for \"sql_x\", which is not a tool in it"},
           {[](SealedSecrets& s) { s.Vendors["Other"] = "k"; }, "",
            "it holds a key for \"Other\", which is not a vendor in it"},
           {[](SealedSecrets& s) { s.MCPServers["srv"].APIKey = "k"; }, "",
            "it holds a secret for \"srv\", which is not an MCP server in it"},
           {nullptr, R"({"tools":{},"vendors":{},"mcp_servers":{},"more":1})",
            "its passwords do not read as an export writes them"},
       }) {
    Fixture f;
    f.m.Secrets = true;
    SealedSecrets s;
    if (c.fill) c.fill(s);
    const std::string plain = c.plaintext.empty() ? ToJson(s).dump() : c.plaintext;
    f.extra.Set("secrets.bin", crypto::SealWithPassphrase("pass phrase", plain).value());
    auto r = ReadBundle(ctx, f.Build().Zip(), "pass phrase");
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().Message(), fmt::format("{} ({})", ErrNotBundle.Message(), c.detail));
  }
}

}  // namespace
}  // namespace kuv::app::transfer
