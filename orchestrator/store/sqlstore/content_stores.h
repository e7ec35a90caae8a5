// Makers of the content stores over the shared handle: apps, attachments,
// brains, skills, runbooks with their runs, and usage figures. SQLStore
// builds one of each; tests build them directly with a fake clock. The
// handle and the clock must outlive the stores.
#pragma once

#include <memory>

#include "base/clock.h"
#include "store/content.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

// The instant the usage figures count quarter-hours from: 2000-01-01
// 00:00:00 UTC.
inline constexpr base::Time kQuarterEpoch{std::chrono::seconds(946684800)};

std::unique_ptr<store::ArtifactStore> NewArtifactStore(store::sqldb::DB& db,
                                                       const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::AttachmentStore> NewAttachmentStore(store::sqldb::DB& db,
                                                           const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::BrainStore> NewBrainStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::SkillStore> NewSkillStore(store::sqldb::DB& db, const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::RunbookStore> NewRunbookStore(store::sqldb::DB& db,
                                                     const base::Clock& clock = base::SystemClock());
std::unique_ptr<store::StatsStore> NewStatsStore(store::sqldb::DB& db);

}  // namespace kuv::store::sqlstore
