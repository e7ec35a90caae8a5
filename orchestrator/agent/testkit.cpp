/*
 * Supports tests that run turns against a real store with a scripted model. SetUp seeds the
 * database and keeps the new ids in members, which MakeSession and NewTurn then use, so it must
 * succeed before they are called. FrameLog gathers what a turn streams, and the query helpers read
 * back what it stored.
 */
#include "agent/testkit.h"

#include <fmt/format.h>

namespace kuv::agent::testkit {

base::Result<void> FrameLog::Write(const chat::Frame& frame) {
  // The lock lets a turn write from one thread while a test reads from another.
  std::lock_guard lock(mu_);
  frames_.push_back(frame);
  return {};
}

std::vector<chat::Frame> FrameLog::Frames() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so frames written later don't disturb the caller's loop.
  return frames_;
}

std::vector<std::string> FrameLog::Types() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& f : frames_) out.push_back(f.Type);
  return out;
}

std::vector<chat::Frame> FrameLog::OfType(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<chat::Frame> out;
  for (const auto& f : frames_) {
    if (f.Type == type) out.push_back(f);
  }
  return out;
}

std::vector<std::string> Described(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // A user message "hi" with nothing else becomes "user|hi|||"; empty fields keep their bars, so
    // positions stay comparable.
    std::string d = fmt::format("{}|{}|{}|{}|{}", m.Role, m.Content, m.ToolCallID, m.Reasoning, m.ReasoningBy);
    for (const auto& c : m.ToolCalls) d += fmt::format("|call {} {} {}", c.ID, c.Name, c.Args);
    for (const auto& f : m.Files) d += fmt::format("|file {} {}", f.FileName, f.MediaType);
    for (const auto& t : m.Thinking) d += fmt::format("|thinking {} {} {}", t.Thinking, t.Signature, t.RedactedData);
    out.push_back(std::move(d));
  }
  return out;
}

void RuntimeTest::SetUp() {
  MigratedStoreTest::SetUp();
  // Seeding dereferences the store, so it is skipped once the base has ended set-up.
  if (SetUpEnded()) return;
  auto world = SeedScriptedWorld(ctx, store->DB());
  ASSERT_TRUE(world.has_value()) << world.error().Message();
  workspace_id = world->WorkspaceID;
  user_id = world->UserID;
  vendor_id = world->VendorID;
  model_id = world->ModelID;
  provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedStep>{});
}

void RuntimeTest::TearDown() { MigratedStoreTest::TearDown(); }

std::shared_ptr<Runner> RuntimeTest::MakeRunner(RunnerOptions options) {
  // Options the test supplied win; only missing ones are filled in.
  if (!options.Models) options.Models = ScriptedModels(*store, provider);
  if (options.CardSecret.empty()) options.CardSecret = secret;
  auto runner = Runner::New(*store, std::move(options));
  // ASSERT can't be used in a function that returns a value, so a failure is recorded and null
  // returned.
  EXPECT_TRUE(runner.has_value()) << runner.error().Message();
  return runner ? *runner : nullptr;
}

int64_t RuntimeTest::MakeSession() {
  model::AgentSession s;
  s.WorkspaceID = workspace_id;
  s.UserID = user_id;
  s.Channel = "chat";
  auto r = store->Agent().CreateSession(ctx, s);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // The id is read from the session object passed to CreateSession, not from the call's result.
  return s.ID;
}

Turn RuntimeTest::NewTurn(int64_t session_id, std::string prompt, tool::Loadout tools) {
  Turn t;
  t.WorkspaceID = workspace_id;
  t.UserID = user_id;
  t.SessionID = session_id;
  t.ModelID = model_id;
  t.Prompt = std::move(prompt);
  t.Tools = std::move(tools);
  t.Zone = "Europe/Berlin";
  return t;
}

int64_t RuntimeTest::CountArgs(const std::string& sql, const store::sqldb::Args& args) {
  // Starting at -1 keeps a failed query distinct from a count of 0.
  int64_t n = -1;
  auto r = store->DB().QueryRowArgs(ctx, store::sqldb::Statement(sql), args).Scan(n);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return n;
}

std::string RuntimeTest::TextArgs(const std::string& sql, const store::sqldb::Args& args) {
  // A NULL column is accepted and reads as "", the same as empty text.
  std::optional<std::string> s;
  auto r = store->DB().QueryRowArgs(ctx, store::sqldb::Statement(sql), args).Scan(s);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  return s.value_or("");
}

void RuntimeTest::ExecArgs(const std::string& sql, const store::sqldb::Args& args) {
  auto r = store->DB().ExecArgs(ctx, store::sqldb::Statement(sql), args);
  // A failed ASSERT leaves only this helper; the calling test is marked failed but continues.
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

}  // namespace kuv::agent::testkit
