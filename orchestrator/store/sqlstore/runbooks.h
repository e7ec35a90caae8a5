// The runbook store over MySQL/MariaDB (package-private): runbooks saved
// and read whole in runbooks.cpp, their runs in runbookruns.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "model/record.h"
#include "store/content.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

class RunbookSQLStore final : public store::RunbookStore {
 public:
  RunbookSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  base::Result<> Create(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) override;
  base::Result<> CreateRun(const base::Context& ctx, model::RunbookRun& run) override;
  base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) override;
  base::Result<model::Runbook> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) override;
  base::Result<int64_t> InterruptRuns(const base::Context& ctx, const std::string& problem,
                                      bool live_elsewhere) override;
  base::Result<std::vector<model::Runbook>> List(const base::Context& ctx, int64_t workspace_id) override;
  base::Result<model::RunbookRun> Run(const base::Context& ctx, int64_t workspace_id, int64_t id) override;
  base::Result<> SaveRun(const base::Context& ctx, model::RunbookRun& run) override;
  base::Result<std::vector<model::RunbookRun>> SessionRuns(const base::Context& ctx, int64_t session_id) override;
  base::Result<> Update(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) override;
  base::Result<model::RunbookRun> WaitingRun(const base::Context& ctx, int64_t session_id) override;

 private:
  // Fills the brains and steps (with tools and skills) of runbooks already
  // read: all of the workspace's (runbook_id 0) or one.
  base::Result<> Attach(const base::Context& ctx, int64_t workspace_id, int64_t runbook_id,
                        std::vector<model::Runbook>& runbooks);

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// A JSON array column read into records: the database null, an empty text
// and the JSON null give an empty list.
template <typename T>
base::Result<std::vector<T>> DecodeList(const std::optional<std::string>& column) {
  std::vector<T> out;
  if (!column || column->empty()) return out;
  auto j = model::ParseJsonText(*column);
  if (!j) return base::Fail(j.error());
  if (j->is_null()) return out;
  if (!j->is_array()) return base::Fail(base::Error("json: not an array"));
  for (const auto& item : *j) {
    auto v = model::FromJson<T>(item);
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Records as a JSON array text, or the encoding error.
template <typename T>
base::Result<std::string> EncodeList(const std::vector<T>& list) {
  base::Json arr = base::Json::array();
  for (const auto& item : list) arr.push_back(model::ToJson(item));
  return base::EncodeJson(arr);
}

}  // namespace kuv::store::sqlstore
