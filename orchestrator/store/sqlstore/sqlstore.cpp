/*
 * Opens the database and builds the entity stores over it. Open fixes the session settings through
 * Connection, creates the pool, pings it and only then hands the handle to SQLStore, whose
 * constructor makes the stores on top. CheckPacket is a separate call for after Open; its decision
 * sits in PacketEnough, which needs no server. Modules are not built up front: Made creates each
 * one the first time it is asked for.
 */
#include "store/sqlstore/sqlstore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/identity_stores.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

// The accessors return references and so have no way to report an error; ending the process is
// what is left when a store is missing.
void detail::NotBuilt(const char* accessor) {
  fmt::print(stderr, "sqlstore: {} has no implementation in this build\n", accessor);
  std::abort();
}

// The lock is held while `make` runs, so two threads asking for the same module get one instance.
// For the same reason `make` must not call Made on this store: the mutex is not recursive. The map
// keeps ownership, and the caller gets a plain pointer.
void* SQLStore::Made(const void* module, store::ModuleMaker make) {
  std::lock_guard lock(modules_mu_);
  auto [it, fresh] = modules_.try_emplace(module);
  if (fresh) it->second = make(module, *db_, base::SystemClock());
  return it->second.get();
}

// The stores are built over *db_, so the handle has to be in place first. It is also declared
// before them in the class, which means it is destroyed after them.
SQLStore::SQLStore(std::unique_ptr<store::sqldb::DB> db) : db_(std::move(db)) {
  agent_ = NewAgentStore(*db_);
  runs_ = NewRunStore(*db_);
  jobs_ = NewJobStore(*db_);
  leases_ = NewLeaseStore(*db_);
  memory_ = NewMemoryStore(*db_);
  workspaces_ = NewWorkspaceStore(*db_);
  users_ = NewUserStore(*db_);
  groups_ = NewGroupStore(*db_);
  roles_ = NewRoleStore(*db_);
  sessions_ = NewSessionStore(*db_);
  settings_ = NewSettingStore(*db_);
  oauth_ = NewOAuthStore(*db_);
  tools_ = NewToolStore(*db_);
  agents_ = NewAgentConfigStore(*db_);
  workflows_ = NewWorkflowStore(*db_);
  vendors_ = NewVendorStore(*db_);
  ai_models_ = NewAIModelStore(*db_);
  mcp_servers_ = NewMCPServerStore(*db_);
  nodes_ = NewNodeStore(*db_);
  node_join_ = NewNodeJoinStore(*db_);
  node_auth_ = NewNodeAuthorityStore(*db_);
  artifacts_ = NewArtifactStore(*db_);
  attachments_ = NewAttachmentStore(*db_);
  brains_ = NewBrainStore(*db_);
  skills_ = NewSkillStore(*db_);
  runbooks_ = NewRunbookStore(*db_);
  stats_ = NewStatsStore(*db_);
}

SQLStore::~SQLStore() = default;

Result<> SQLStore::Close() { return db_->Close(); }

Result<> SQLStore::Ping(const base::Context& ctx) { return db_->Ping(ctx); }

Result<> PacketEnough(int64_t max_allowed_packet) {
  // The limit itself is enough: 524288000 passes and 524287999 does not.
  if (max_allowed_packet >= kMaxPacket) return {};
  return Fail(
      Errorf("the database accepts statements of at most {} bytes (max_allowed_packet) and this server sends up to {}: "
             "start the database with --max-allowed-packet={}M",
             max_allowed_packet, kMaxPacket, kMaxPacket / (1024 * 1024)));
}

Result<> SQLStore::CheckPacket(const base::Context& ctx) {
  int64_t value = 0;
  if (auto r = db_->QueryRow(ctx, "SELECT @@max_allowed_packet").Scan(value); !r) {
    return Fail(Errorf("read the database's max_allowed_packet: {}", r.error()));
  }
  return PacketEnough(value);
}

Result<store::sqldb::Dsn> Connection(std::string_view address) {
  auto dsn = store::sqldb::ParseDsn(address);
  if (!dsn) return Fail(Errorf("parse database address: {}", dsn.error()));
  dsn->SetParam("loc", "UTC");
  dsn->SetParam("time_zone", "'+00:00'");
  dsn->SetParam("maxAllowedPacket", std::to_string(kMaxPacket));
  return dsn;
}

Result<std::unique_ptr<SQLStore>> Open(const base::Context& ctx, std::string_view address) {
  auto dsn = Connection(address);
  if (!dsn) return Fail(dsn.error());
  // Every open connection may stay idle: a pool that closes what it just
  // opened reconnects and prepares its statements again under load. Age
  // alone retires connections.
  store::sqldb::Options options;
  options.max_open = 32;
  options.max_idle = options.max_open;
  options.max_lifetime = std::chrono::minutes(5);
  auto db = store::sqldb::DB::Open(dsn->String(), options);
  if (!db) return Fail(Errorf("open database: {}", db.error()));
  // The deadline covers the ping alone; it is cancelled right after, on success and failure alike,
  // so it does not outlive its use.
  auto [ping_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto pinged = (*db)->Ping(ping_ctx);
  cancel();
  if (!pinged) {
    // The ping's failure is the one reported; a pool that would not close
    // rides along as a second cause.
    const base::Error failed = Errorf("ping database: {}", pinged.error());
    if (auto closed = (*db)->Close(); !closed) {
      return Fail(base::Error::Wrapping(failed.Message(), {failed, closed.error()}));
    }
    return Fail(failed);
  }
  // From here the store owns the handle.
  return std::make_unique<SQLStore>(std::move(*db));
}

}  // namespace kuv::store::sqlstore
