// The app store over MySQL/MariaDB (package-private): apps, versions,
// grants, tools, settings and conversations in artifacts.cpp, people's pins
// in pins.cpp.
#pragma once

#include "base/clock.h"
#include "store/content.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

// The 25 columns every app read selects, from `artifacts a`, in table order
// (the icon image only as whether there is one).
inline constexpr char kArtifactColumns[] =
    "a.id, a.uid, a.workspace_id, a.user_id, a.session_id, a.handle, a.name, a.description, a.brief, a.server, "
    "a.database_engine, a.look, COALESCE(a.icon, ''), a.icon_tone, a.icon_image IS NOT NULL, a.port, "
    "a.starts_with_kuv, a.data_access, COALESCE(a.data_policy, ''), a.data_call_routines, a.origin, a.build_only, "
    "a.secrets_enc, a.created_at, a.updated_at";
// Must equal the number of expressions in the list above, which ScanArtifact reads by position:
// a.id is at index 0, the icon image flag at 14, a.updated_at at 24. A query that appends columns
// of its own finds them from index 25 on. A new column means changing the list, this count and the
// scan together.
inline constexpr size_t kArtifactColumnCount = 25;

// Reads the app from the first 25 columns of the row.
base::Result<model::Artifact> ScanArtifact(const store::sqldb::Row& row);

class ArtifactSQLStore final : public store::ArtifactStore {
 public:
  // Keeps references only, so the database and the clock must outlive the store.
  ArtifactSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  // Takes the app by mutable reference because it fills in ID, UID and CreatedAt for the caller.
  // Data access and the starts-with flag are not taken from the app; their setters decide them.
  base::Result<> Create(const base::Context& ctx, model::Artifact& app) override;
  // Narrower than ByUID: the same uid asked for by another member of the workspace gives
  // ErrNotFound.
  base::Result<model::Artifact> Get(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                    const std::string& uid) override;
  base::Result<model::Artifact> ByUID(const base::Context& ctx, int64_t workspace_id, const std::string& uid) override;
  base::Result<model::Artifact> ByID(const base::Context& ctx, int64_t id) override;
  base::Result<model::Artifact> ByHandle(const base::Context& ctx, const std::string& handle) override;
  base::Result<model::Artifact> BySession(const base::Context& ctx, int64_t session_id) override;
  base::Result<std::vector<model::Artifact>> List(const base::Context& ctx, int64_t workspace_id,
                                                  int64_t user_id) override;
  // The person's own apps and those granted to them by name or through a group, each app once
  // however many grants lead to it.
  base::Result<std::vector<model::Artifact>> Usable(const base::Context& ctx, int64_t workspace_id,
                                                    int64_t user_id) override;
  base::Result<std::vector<model::Artifact>> InWorkspace(const base::Context& ctx, int64_t workspace_id) override;
  base::Result<std::vector<model::Artifact>> All(const base::Context& ctx) override;
  // Takes no workspace, since a handle is unique across all of them.
  base::Result<bool> HandleTaken(const base::Context& ctx, const std::string& handle) override;

  // Leaves the port alone even when the given app carries a different one.
  base::Result<> Replace(const base::Context& ctx, const model::Artifact& app) override;
  base::Result<> SetName(const base::Context& ctx, int64_t id, const std::string& name) override;
  // A conversation develops one app at most: giving a second app the same session is ErrConflict.
  base::Result<> SetSession(const base::Context& ctx, int64_t id, int64_t session_id) override;
  // Succeeds for an id that has no row, unlike SetName and Replace.
  base::Result<> SetPort(const base::Context& ctx, int64_t id, int64_t port) override;
  // An empty icon or image is stored as NULL, which is how an icon is removed.
  base::Result<> SetIcon(const base::Context& ctx, int64_t id, const std::string& icon, const std::string& tone,
                         const model::Bytes& image) override;
  // Two kinds of absence: an empty optional for an app without an image, ErrNotFound for no such
  // app.
  base::Result<std::optional<model::Bytes>> IconImage(const base::Context& ctx, int64_t id) override;
  base::Result<> SetDataAccess(const base::Context& ctx, int64_t id, const std::string& access,
                               const std::string& policy, bool call_routines) override;
  base::Result<> SetStartsWithKUV(const base::Context& ctx, int64_t id, bool on) override;
  base::Result<> Delete(const base::Context& ctx, int64_t id) override;

  // Sets v.Number, the next number within the app, so concurrent callers each get a different one.
  base::Result<> AddVersion(const base::Context& ctx, model::ArtifactVersion& v) override;
  base::Result<std::vector<model::ArtifactVersion>> Versions(const base::Context& ctx, int64_t id) override;
  base::Result<model::ArtifactVersion> Version(const base::Context& ctx, int64_t id, int64_t number) override;
  // Zero when the app has no versions yet, as numbering starts at 1.
  base::Result<int64_t> LatestVersion(const base::Context& ctx, int64_t id) override;

  base::Result<model::ArtifactGrants> Grants(const base::Context& ctx, int64_t id) override;
  // Replaces the whole set or nothing: one person or group from outside the workspace fails the
  // call and keeps the old grants.
  base::Result<> SetGrants(const base::Context& ctx, int64_t id, const model::ArtifactGrants& grants) override;
  // Looks at grants alone, so an owner without one gets false.
  base::Result<bool> Granted(const base::Context& ctx, int64_t id, int64_t user_id) override;
  // Gathers in one read the app, the person, membership, permission, grant and groups. An unknown
  // handle is an error; an unknown person is not, and leaves Person empty.
  base::Result<store::AppEntryRead> EntryRead(const base::Context& ctx, const std::string& handle, int64_t user_id,
                                              std::string_view permission) override;
  base::Result<std::vector<int64_t>> Tools(const base::Context& ctx, int64_t id) override;
  base::Result<> SetTools(const base::Context& ctx, int64_t id, const std::vector<int64_t>& tool_ids) override;

  base::Result<model::ArtifactSettings> Settings(const base::Context& ctx, int64_t workspace_id) override;
  base::Result<> SetSettings(const base::Context& ctx, model::ArtifactSettings& s, const model::Actor& actor) override;

  base::Result<std::vector<model::AppConversation>> Conversations(const base::Context& ctx, int64_t id, int64_t user_id,
                                                                  const std::string& mode) override;
  // Counts everyone's conversations in the mode, leaving out the one given.
  base::Result<int64_t> OtherConversations(const base::Context& ctx, int64_t id, int64_t except_session_id,
                                           const std::string& mode) override;
  base::Result<store::AppOfConversationResult> AppOfConversation(const base::Context& ctx, int64_t session_id) override;

  base::Result<> Pin(const base::Context& ctx, int64_t id, int64_t user_id) override;
  base::Result<> Unpin(const base::Context& ctx, int64_t id, int64_t user_id) override;
  // A field left as nullopt keeps its value, while an empty string clears it.
  base::Result<> UpdatePin(const base::Context& ctx, int64_t id, int64_t user_id,
                           const store::PinUpdate& changes) override;
  base::Result<std::vector<model::ArtifactPin>> Pins(const base::Context& ctx, int64_t workspace_id,
                                                     int64_t user_id) override;

 private:
  // After an update by id: success when a row changed or the row exists.
  base::Result<> Written(const base::Context& ctx, const base::Result<store::sqldb::ExecResult>& res,
                         std::string_view label, int64_t id);

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace kuv::store::sqlstore
