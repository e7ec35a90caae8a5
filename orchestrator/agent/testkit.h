// The fixture of tests that run turns: a fresh database with the schema
// migrated up, the store over it, a workspace, a person, a vendor and a
// model whose client is a ScriptedProvider, and a frame log to read what a
// turn streamed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runner.h"
#include "agent/scripted.h"
#include "chat/stream.h"
#include "provider/gateway.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/migrated.h"

namespace kuv::agent::testkit {

// A sink that keeps every frame it is given.
class FrameLog final : public chat::Sink {
 public:
  base::Result<void> Write(const chat::Frame& frame) override;
  std::vector<chat::Frame> Frames() const;
  std::vector<std::string> Types() const;
  // The frames of that type.
  std::vector<chat::Frame> OfType(std::string_view type) const;

 private:
  mutable std::mutex mu_;
  std::vector<chat::Frame> frames_;
};

// Every part of each message, so that two transcripts compare whole and a
// mismatch shows where.
std::vector<std::string> Described(const std::vector<provider::Message>& messages);

class RuntimeTest : public kuv::testing::MigratedStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A runner over the store whose models resolve through a real gateway to
  // `provider`; options given here are kept, the rest filled in.
  std::shared_ptr<Runner> MakeRunner(RunnerOptions options = {});
  // A new conversation of the person.
  int64_t MakeSession();
  // A person's message in the conversation, with the model and the tools.
  Turn NewTurn(int64_t session_id, std::string prompt, tool::Loadout tools = {});
  // One value read by a query, or a statement that must succeed.
  template <typename... A>
  int64_t Count(const std::string& sql, const A&... args) {
    return CountArgs(sql, store::sqldb::MakeArgs(args...));
  }
  template <typename... A>
  std::string Text(const std::string& sql, const A&... args) {
    return TextArgs(sql, store::sqldb::MakeArgs(args...));
  }
  template <typename... A>
  void Exec(const std::string& sql, const A&... args) {
    ExecArgs(sql, store::sqldb::MakeArgs(args...));
  }
  int64_t CountArgs(const std::string& sql, const store::sqldb::Args& args);
  std::string TextArgs(const std::string& sql, const store::sqldb::Args& args);
  void ExecArgs(const std::string& sql, const store::sqldb::Args& args);

  // The fixture's store, by the name the runtime's tests give it.
  std::unique_ptr<store::sqlstore::SQLStore>& store = st;
  std::shared_ptr<ScriptedProvider> provider;
  int64_t workspace_id = 0;
  int64_t user_id = 0;
  int64_t vendor_id = 0;
  int64_t model_id = 0;
  std::string secret = "0123456789abcdef0123456789abcdef";
};

}  // namespace kuv::agent::testkit
