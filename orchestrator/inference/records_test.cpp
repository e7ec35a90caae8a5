// The machine records as the server writes them back and reads them: keys
// in their declared order, empty ones left out where the wire format says
// so, and lenient reading of absent and null keys.
#include "inference/records.h"

#include <gtest/gtest.h>

#include "base/jsonenc.h"

namespace kuv::inference {
namespace {

// Goes through `to_json` and then to text, so that the tests see the order of the keys as well as
// which ones are missing.
template <typename R>
std::string Written(const R& r) {
  return base::EncodeJson(base::Json(r)).value();
}

TEST(Records, WrittenInDeclaredOrderWithEmptyKeysLeftOut) {
  // `Parameters` and `SizeBytes` are both above 4294967295, so a 32-bit step anywhere on the way
  // would change the expected text.
  const Facts facts{.Architecture = "llama",
                    .Parameters = 8030261248,
                    .ContextLength = 131072,
                    .License = "llama3.1",
                    .PublishedFormat = "gguf",
                    .Files = 2,
                    .SizeBytes = 4920739232};
  // Every member is set, so every key has to appear, including the optional "load_error". The
  // settings are given as "ctx", "batch" but expected as "batch", "ctx", because the map sorts
  // them.
  const Model model{.UID = "m_1",
                    .Repo = "org/model",
                    .Revision = "main",
                    .Name = "Model",
                    .Handle = "model-q4",
                    .Kind = "chat",
                    .Facts = facts,
                    .Settings = {{"ctx", "8192"}, {"batch", "512"}},
                    .Resident = true,
                    .Residency = "gpu",
                    .AddedAt = "2026-03-04T14:06:07Z",
                    .LoadError = "out of memory"};
  // Both optional members, `Error` and `ModelUID`, are filled here; the "empty pull" case below
  // shows the same record without them.
  const Pull pull{.ID = "p_1",
                  .Repo = "org/model",
                  .Revision = "main",
                  .State = "failed",
                  .BytesDone = 10,
                  .BytesTotal = 20,
                  .FilesDone = 1,
                  .FilesTotal = 2,
                  .Error = "disk full",
                  .ModelUID = "m_1",
                  .StartedAt = "2026-03-04T14:06:07Z",
                  .UpdatedAt = "2026-03-04T14:07:07Z"};
  // Full records are paired with default ones. The default ones show which keys survive when
  // empty: `Facts` keeps just its two counters, and `Model` keeps "settings" as {} and "resident"
  // as false.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"facts", Written(facts),
       R"({"architecture":"llama","parameters":8030261248,"context_length":131072,"license":"llama3.1",)"
       R"("published_format":"gguf","files":2,"size_bytes":4920739232})"},
      {"empty facts", Written(Facts{}), R"({"files":0,"size_bytes":0})"},
      {"model", Written(model),
       R"({"uid":"m_1","repo":"org/model","revision":"main","name":"Model","handle":"model-q4","kind":"chat",)"
       R"("facts":{"architecture":"llama","parameters":8030261248,"context_length":131072,"license":"llama3.1",)"
       R"("published_format":"gguf","files":2,"size_bytes":4920739232},"settings":{"batch":"512","ctx":"8192"},)"
       R"("resident":true,"residency":"gpu","added_at":"2026-03-04T14:06:07Z","load_error":"out of memory"})"},
      {"empty model", Written(Model{}),
       R"({"uid":"","repo":"","revision":"","name":"","handle":"","kind":"","facts":{"files":0,"size_bytes":0},)"
       R"("settings":{},"resident":false,"residency":"","added_at":""})"},
      {"pull", Written(pull),
       R"({"id":"p_1","repo":"org/model","revision":"main","state":"failed","bytes_done":10,"bytes_total":20,)"
       R"("files_done":1,"files_total":2,"error":"disk full","model_uid":"m_1","started_at":"2026-03-04T14:06:07Z",)"
       R"("updated_at":"2026-03-04T14:07:07Z"})"},
      {"empty pull", Written(Pull{}),
       R"({"id":"","repo":"","revision":"","state":"","bytes_done":0,"bytes_total":0,"files_done":0,)"
       R"("files_total":0,"started_at":"","updated_at":""})"},
      {"removed", Written(Removed{.UID = "m_1", .Name = "Model", .FreedBytes = 7}),
       R"({"uid":"m_1","name":"Model","freed_bytes":7})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // What is written reads back the same.
  auto again = base::Json::parse(Written(model)).get<Model>();
  // The records define no equality operator, so the written texts are compared instead. A key that
  // was written but not read back would show up as a difference.
  EXPECT_EQ(Written(again), Written(model));
  auto pulled = base::Json::parse(Written(pull)).get<Pull>();
  EXPECT_EQ(Written(pulled), Written(pull));
}

TEST(Records, ReadLeniently) {
  // One input combines a null at the top level, a null inside the nested facts, an unknown key and
  // several absent ones such as "repo".
  auto model =
      base::Json::parse(R"({"uid":"m_2","name":null,"facts":{"parameters":7,"license":null},"settings":{"a":"b"},)"
                        R"("resident":true,"surprise":1})")
          .get<Model>();
  EXPECT_EQ(model.UID, "m_2");
  // Null leaves the default empty string instead of raising an error.
  EXPECT_EQ(model.Name, "");
  // The null license next to it must not keep the nested number from being read.
  EXPECT_EQ(model.Facts.Parameters, 7u);
  EXPECT_EQ(model.Facts.License, "");
  EXPECT_EQ(model.Settings, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(model.Resident);

  // With a single key present, the others keep their defaults; no key is required for reading.
  auto removed = base::Json::parse(R"({"freed_bytes":9})").get<Removed>();
  EXPECT_EQ(removed.FreedBytes, 9);
  EXPECT_EQ(removed.UID, "");

  // A value of the wrong type is refused, not guessed at.
  EXPECT_THROW((void)base::Json::parse(R"({"bytes_done":"ten"})").get<Pull>(), base::Json::exception);
}

}  // namespace
}  // namespace kuv::inference
