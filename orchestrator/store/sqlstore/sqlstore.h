// The MySQL/MariaDB store: opens the one database handle of the process
// and builds every entity store over it.
//
//   auto st = store::sqlstore::Open(ctx, cfg.DBDSN);        // connects and pings
//   if (!st) return Fail(st.error());
//   if (auto r = (*st)->CheckPacket(ctx); !r) ...    // refuses a small max_allowed_packet
//   store::sqldb::DB& db = (*st)->DB();                     // for the migration runner
//   (*st)->Close();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/sqldb/sqldb.h"
#include "store/store.h"

namespace kuv::store::sqlstore {

// The largest statement this server sends: the client's packet limit, and
// what the database must accept.
inline constexpr int64_t kMaxPacket = 524288000;  // 500 MiB

namespace detail {
// An entity store the SQLStore was made without fails loudly rather than
// handing out nothing.
[[noreturn]] void NotBuilt(const char* accessor);
}  // namespace detail

class SQLStore final : public store::Store {
 public:
  explicit SQLStore(std::unique_ptr<store::sqldb::DB> db);
  SQLStore(const SQLStore&) = delete;
  SQLStore& operator=(const SQLStore&) = delete;
  ~SQLStore() override;

  // The shared handle; the entity stores only use it.
  store::sqldb::DB& DB() { return *db_; }

  // Fails when the database would refuse the largest statements this
  // server sends.
  base::Result<> CheckPacket(const base::Context& ctx);

  store::AIModelStore& AIModels() override { return Built(ai_models_, "AIModels"); }
  store::AgentStore& Agent() override { return Built(agent_, "Agent"); }
  store::AgentConfigStore& Agents() override { return Built(agents_, "Agents"); }
  store::ArtifactStore& Artifacts() override { return Built(artifacts_, "Artifacts"); }
  store::AttachmentStore& Attachments() override { return Built(attachments_, "Attachments"); }
  store::BrainStore& Brains() override { return Built(brains_, "Brains"); }
  base::Result<> Close() override;
  store::GroupStore& Groups() override { return Built(groups_, "Groups"); }
  store::JobStore& Jobs() override { return Built(jobs_, "Jobs"); }
  store::LeaseStore& Leases() override { return Built(leases_, "Leases"); }
  store::MCPServerStore& MCPServers() override { return Built(mcp_servers_, "MCPServers"); }
  store::MemoryStore& Memory() override { return Built(memory_, "Memory"); }
  store::NodeAuthorityStore& NodeAuthority() override { return Built(node_auth_, "NodeAuthority"); }
  store::NodeJoinStore& NodeJoin() override { return Built(node_join_, "NodeJoin"); }
  store::NodeStore& Nodes() override { return Built(nodes_, "Nodes"); }
  store::OAuthStore& OAuth() override { return Built(oauth_, "OAuth"); }
  base::Result<> Ping(const base::Context& ctx) override;
  store::RoleStore& Roles() override { return Built(roles_, "Roles"); }
  store::RunbookStore& Runbooks() override { return Built(runbooks_, "Runbooks"); }
  store::RunStore& Runs() override { return Built(runs_, "Runs"); }
  store::SessionStore& Sessions() override { return Built(sessions_, "Sessions"); }
  store::SettingStore& Settings() override { return Built(settings_, "Settings"); }
  store::SkillStore& Skills() override { return Built(skills_, "Skills"); }
  store::StatsStore& Stats() override { return Built(stats_, "Stats"); }
  store::ToolStore& Tools() override { return Built(tools_, "Tools"); }
  store::UserStore& Users() override { return Built(users_, "Users"); }
  store::VendorStore& Vendors() override { return Built(vendors_, "Vendors"); }
  store::WorkflowStore& Workflows() override { return Built(workflows_, "Workflows"); }
  store::WorkspaceStore& Workspaces() override { return Built(workspaces_, "Workspaces"); }

 protected:
  void* Made(const void* module, store::ModuleMaker make) override;

 private:
  template <typename T>
  static T& Built(const std::unique_ptr<T>& s, const char* accessor) {
    if (!s) detail::NotBuilt(accessor);
    return *s;
  }

  // Each entity store is made in the constructor over db_.
  std::unique_ptr<store::sqldb::DB> db_;
  std::unique_ptr<store::WorkspaceStore> workspaces_;
  std::unique_ptr<store::UserStore> users_;
  std::unique_ptr<store::GroupStore> groups_;
  std::unique_ptr<store::RoleStore> roles_;
  std::unique_ptr<store::SessionStore> sessions_;
  std::unique_ptr<store::VendorStore> vendors_;
  std::unique_ptr<store::NodeStore> nodes_;
  std::unique_ptr<store::NodeJoinStore> node_join_;
  std::unique_ptr<store::NodeAuthorityStore> node_auth_;
  std::unique_ptr<store::AgentStore> agent_;
  std::unique_ptr<store::AIModelStore> ai_models_;
  std::unique_ptr<store::AttachmentStore> attachments_;
  std::unique_ptr<store::OAuthStore> oauth_;
  std::unique_ptr<store::RunStore> runs_;
  std::unique_ptr<store::SettingStore> settings_;
  std::unique_ptr<store::StatsStore> stats_;
  std::unique_ptr<store::BrainStore> brains_;
  std::unique_ptr<store::SkillStore> skills_;
  std::unique_ptr<store::ToolStore> tools_;
  std::unique_ptr<store::JobStore> jobs_;
  std::unique_ptr<store::LeaseStore> leases_;
  std::unique_ptr<store::MCPServerStore> mcp_servers_;
  std::unique_ptr<store::AgentConfigStore> agents_;
  std::unique_ptr<store::RunbookStore> runbooks_;
  std::unique_ptr<store::ArtifactStore> artifacts_;
  std::unique_ptr<store::WorkflowStore> workflows_;
  std::unique_ptr<store::MemoryStore> memory_;
  // The features' modules, by the address of their Module.
  std::mutex modules_mu_;
  std::map<const void*, std::shared_ptr<void>> modules_;
};

// The database address as every connection of the store uses it: parsed
// ("parse database address: %w"), then, whatever it said, date-times in
// UTC, sessions with time_zone '+00:00' and a packet limit of kMaxPacket.
base::Result<store::sqldb::Dsn> Connection(std::string_view address);

// Connects (pool of 32 open and 8 idle connections, each retired after
// 5 minutes), pings under a 5-second deadline and builds the store.
// Errors: the address's, "open database: %w", "ping database: %w".
base::Result<std::unique_ptr<SQLStore>> Open(const base::Context& ctx, std::string_view address);

// The decision of CheckPacket on a server's max_allowed_packet.
base::Result<> PacketEnough(int64_t max_allowed_packet);

}  // namespace kuv::store::sqlstore
