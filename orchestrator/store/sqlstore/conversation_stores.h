// Makers of the conversation stores over the shared handle: conversations
// with their transcript and chat list; runs;
// jobs; memory notes. SQLStore builds one of each; tests build them
// directly with a fake clock. The handle and the clock must outlive the
// stores.
#pragma once

#include <memory>

#include "base/clock.h"
#include "store/conversations.h"
#include "store/jobs.h"
#include "store/leases.h"
#include "store/memory.h"
#include "store/runs.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

std::unique_ptr<store::AgentStore> NewAgentStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::RunStore> NewRunStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
// Every time the job store writes comes from the database clock.
std::unique_ptr<store::JobStore> NewJobStore(store::sqldb::DB& db);
// Every time the lease store writes and compares comes from the database
// clock.
std::unique_ptr<store::LeaseStore> NewLeaseStore(store::sqldb::DB& db);
std::unique_ptr<store::MemoryStore> NewMemoryStore(store::sqldb::DB& db,
                                                   const base::Clock& clock = base::SystemClock());

}  // namespace kuv::store::sqlstore
