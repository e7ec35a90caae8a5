/*
 * Answers the routes that move a workspace's things out into a file locked with a passphrase, in
 * from such a file, or straight into another workspace. A handler is a chain of steps that each
 * give a value or have already written the refusal, so on nothing it simply returns. Rights are
 * looked up per kind, viewing in the source and adding or replacing in the target, and handed to
 * d.Transfers as small functions; the moving itself happens there. Requests share one Handlers
 * object, whose counters limit how many uploads are worked on at once, so whatever belongs to one
 * request stays in local variables.
 */
#include "api/transfer/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <date/date.h>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/multipart.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/passphrase.h"

namespace kuv::api::transfer {

namespace t = app::transfer;

namespace {

// The form's file may be 256 MiB; the body has one more for the other
// parts and the framing.
constexpr size_t kFileLimit = 256u << 20;
// 268435456 + 1048576 = 269484032 bytes. MountTransfer sets this bound on the whole body, while
// ReadUpload holds each part to kFileLimit.
constexpr size_t kUploadLimit = kFileLimit + (1u << 20);
// Counted in characters, not bytes: "pässword" has 8 characters in 9 bytes and is long enough.
constexpr size_t kMinPassphrase = 8;
// A preview or an import holds its file in memory and unpacks it there;
// these many of each run at once for one person and in one workspace, and
// the rest are asked to come back. A person's place is taken before the
// upload is read, so uploads still arriving count too.
constexpr int kFilesPerPerson = 2;
// Twice the share of one person, so nobody can fill a workspace alone. Previews and imports are
// counted apart, so one person may have two of each under way.
constexpr int kFilesPerWorkspace = 4;

// The uploads of one kind being read or worked on now, per person and per
// workspace. A place is given back when its handle goes.
class FilePlaces {
 public:
  using Place = std::shared_ptr<void>;
  // Gives nothing at once when the places are taken; it does not wait for one to come free.
  std::optional<Place> TakePerson(int64_t user) { return Take(per_person_, user, kFilesPerPerson); }
  std::optional<Place> TakeWorkspace(int64_t workspace) { return Take(per_workspace_, workspace, kFilesPerWorkspace); }

 private:
  std::optional<Place> Take(std::map<int64_t, int>& counts, int64_t key, int most) {
    std::lock_guard lock(mu_);
    // Makes a count of 0 for a new key. A refusal leaves no such entry behind, because it happens
    // only when the count is already at `most`.
    int& held = counts[key];
    if (held >= most) return std::nullopt;
    ++held;
    // A shared_ptr runs its deleter even when it points to nothing, which a unique_ptr would not
    // do, so this handle is just the act of giving back. It keeps a plain pointer to this object
    // and a reference to its map, and so must not outlive them.
    return Place(nullptr, [this, &counts, key](void*) {
      std::lock_guard given(mu_);
      // The entry goes with its last place, so the maps hold just the people and workspaces busy
      // now.
      if (--counts[key] == 0) counts.erase(key);
    });
  }
  // Guards both maps.
  std::mutex mu_;
  std::map<int64_t, int> per_person_, per_workspace_;
};

// May picks one of these three by a pointer to member, so the same loop serves viewing, adding and
// replacing.
struct Permission {
  std::string_view View, Add, Replace;
};

// MayView looks up kinds from t::Kinds() with at(), so a kind added there needs a row here, or a
// selection of it throws. Tools have no right of their own for creating and use "tools:edit"
// twice; apps have one right for all three columns.
const std::map<std::string_view, Permission>& Table() {
  static const std::map<std::string_view, Permission> table{
      {t::kVendor, {"vendors:view", "vendors:create", "vendors:edit"}},
      {t::kModel, {"models:view", "models:create", "models:edit"}},
      {t::kMCP, {"mcp-servers:view", "mcp-servers:create", "mcp-servers:edit"}},
      {t::kAgent, {"agents:view", "agents:create", "agents:edit"}},
      {t::kBrain, {"brains:view", "brains:create", "brains:edit"}},
      {t::kSkill, {"skills:view", "skills:create", "skills:edit"}},
      {t::kTool, {"tools:view", "tools:edit", "tools:edit"}},
      {t::kRunbook, {"runbooks:view", "runbooks:create", "runbooks:edit"}},
      {t::kApp, {"apps:manage", "apps:manage", "apps:manage"}},
  };
  return table;
}

// The permission that lets secrets of a kind leave with an export.
const std::map<std::string_view, std::string_view>& SecretKeys() {
  // Taking secrets out asks for the right to edit, not just to view. For a kind without a row
  // here, Carry answers no.
  static const std::map<std::string_view, std::string_view> keys{
      {t::kVendor, "vendors:edit"}, {t::kMCP, "mcp-servers:edit"}, {t::kTool, "tools:edit"}};
  return keys;
}

using Allowed = std::map<std::string, bool, std::less<>>;

// An uploaded bundle, held for one request and wiped on every way out.
struct Upload {
  std::string File;
  std::string Passphrase;
  t::Decisions Decisions;
  // Zero means that the form named no workspace, and Target then takes the caller's own.
  int64_t Workspace = 0;
  // Because a destructor is declared here, the struct has no implicit move, and passing it by
  // value would copy the whole file in memory. ReadUpload therefore hands it out behind a
  // unique_ptr.
  ~Upload() {
    crypto::detail::Wipe(File);
    crypto::detail::Wipe(Passphrase);
  }
};

void FieldError(Response& res, std::string_view field, std::string_view text) {
  WriteFieldErrors(res, {{std::string(field), std::string(text)}});
}

struct Handlers {
  Deps d;
  // Two sets of counters, so running previews do not keep an import from starting, nor the other
  // way round.
  std::shared_ptr<FilePlaces> previews = std::make_shared<FilePlaces>();
  std::shared_ptr<FilePlaces> imports = std::make_shared<FilePlaces>();

  // A person's place among `places` before their upload is read; nothing
  // once it has answered.
  static std::optional<FilePlaces::Place> PersonPlace(FilePlaces& places, Request& req, Response& res,
                                                      std::string_view busy) {
    auto place = places.TakePerson(guard::AccessFrom(req).UserID);
    if (!place) WriteError(res, http::status::too_many_requests, "busy", std::string(busy));
    return place;
  }
  static std::optional<FilePlaces::Place> WorkspacePlace(FilePlaces& places, int64_t workspace, Response& res,
                                                         std::string_view busy) {
    auto place = places.TakeWorkspace(workspace);
    if (!place) WriteError(res, http::status::too_many_requests, "busy", std::string(busy));
    return place;
  }

  // The caller's rights of one column, per kind, in a workspace.
  base::Result<Allowed> May(const Request& req, std::string_view Permission::*column, int64_t workspace) {
    app::Access who = guard::AccessFrom(req);
    // For another workspace the access is built anew from the user id and that workspace with its
    // last field empty, so nothing tied to the caller's own workspace is taken along.
    if (workspace != who.WorkspaceID) who = app::Access{who.UserID, workspace, std::nullopt};
    Allowed out;
    for (const auto& [kind, p] : Table()) {
      auto held = d.Rights.Authorize(req.Ctx, who, p.*column);
      // A failed lookup ends the whole call. Treating it as "no" would tell the caller 403 when
      // the store was the trouble.
      if (!held) return base::Fail(held.error());
      out[std::string(kind)] = *held;
    }
    return out;
  }

  bool MayView(Request& req, Response& res, const t::TransferSelection& s) {
    auto allowed = May(req, &Permission::View, guard::WorkspaceOf(req));
    if (!allowed) {
      WriteStoreError(res, d.Log, allowed.error());
      return false;
    }
    for (std::string_view kind : t::Kinds()) {
      // Looks only at kinds of which something is selected, so an empty selection passes and a
      // right that is not needed is not asked for.
      if (!s.Of(kind).empty() && !allowed->at(std::string(kind))) {
        WriteError(res, http::status::forbidden, "forbidden", fmt::format("you may not view {}s", kind));
        return false;
      }
    }
    return true;
  }

  // Whether the caller may carry each kind's secrets out of their own
  // workspace.
  std::optional<t::MayCarry> Carry(Request& req, Response& res) {
    // The rights are all read now and copied into the returned function. It can be called later
    // without the request, and it cannot fail.
    std::map<std::string, bool, std::less<>> held;
    for (const auto& [kind, key] : SecretKeys()) {
      auto h = d.Rights.Authorize(req.Ctx, guard::AccessFrom(req), key);
      if (!h) {
        WriteStoreError(res, d.Log, h.error());
        return std::nullopt;
      }
      held[std::string(kind)] = *h;
    }
    return [held](std::string_view kind) {
      // A kind that is not in the map gives false, so its secrets stay behind.
      auto it = held.find(kind);
      return it != held.end() && it->second;
    };
  }

  // A secret the caller may not carry: 403 naming its kind.
  bool Refused(Response& res, const base::Error& err) {
    // False means that the error is of another sort and nothing has been written, so the caller
    // must still answer; true means the response is done.
    auto refused = base::As<t::SecretsRefused>(err);
    if (!refused) return false;
    WriteError(res, http::status::forbidden, "forbidden",
               fmt::format("you may not export the secrets of {}s", refused->Kind));
    return true;
  }

  // A workspace the caller is an active member of.
  bool Member(Request& req, Response& res, int64_t workspace) {
    const int64_t user = guard::AccessFrom(req).UserID;
    // Three ways out: a failed lookup is a store error, no active membership is a 403, and
    // otherwise the caller goes on. Nothing is said here about what the member may do there.
    auto active = d.Transfers.ActiveMember(req.Ctx, workspace, user);
    if (!active) {
      WriteStoreError(res, d.Log, active.error());
      return false;
    }
    if (!*active) {
      WriteError(res, http::status::forbidden, "forbidden", "you are not a member of that workspace");
      return false;
    }
    return true;
  }

  std::optional<int64_t> Target(Request& req, Response& res, const Upload& up) {
    const int64_t own = guard::WorkspaceOf(req);
    // No workspace in the form and the caller's own come to the same and need no membership
    // lookup. With own 7, a form saying 0 or 7 gives 7, while 9 gives 9 after Member has agreed.
    if (up.Workspace == 0 || up.Workspace == own) return own;
    if (!Member(req, res, up.Workspace)) return std::nullopt;
    return up.Workspace;
  }

  // Who writes into the target workspace, and what they may do there.
  std::optional<std::pair<t::MayWrite, model::Actor>> Writer(Request& req, Response& res, int64_t target) {
    // Both columns are read for the target, which need not be the caller's workspace, and before
    // the actor is looked up.
    auto add = May(req, &Permission::Add, target);
    if (!add) {
      WriteStoreError(res, d.Log, add.error());
      return std::nullopt;
    }
    auto replace = May(req, &Permission::Replace, target);
    if (!replace) {
      WriteStoreError(res, d.Log, replace.error());
      return std::nullopt;
    }
    auto actor = guard::ActingOr(d.Rights, req, res);
    // Nothing is written here, as ActingOr was given the response and answers for itself.
    if (!actor) return std::nullopt;
    // Keeps copies of both columns, since it outlives the locals. `replacing` chooses the column:
    // someone with "agents:create" but not "agents:edit" gets true for a new agent and false for
    // one to be overwritten. A kind in neither column is refused.
    t::MayWrite may = [add = *add, replace = *replace](std::string_view kind, bool replacing) {
      const Allowed& column = replacing ? replace : add;
      auto it = column.find(kind);
      return it != column.end() && it->second;
    };
    return std::pair{std::move(may), *actor};
  }

  // Connection tries of a preview dial addresses from the file: only for
  // someone who may set up tools in the target.
  // Whether the caller holds the right in the target workspace.
  base::Result<bool> Holds(const Request& req, int64_t target, std::string_view right) {
    app::Access who = guard::AccessFrom(req);
    // The same change of access as in May, for a single right. The two have to stay alike, or a
    // right could count in one and not in the other.
    if (target != who.WorkspaceID) who = app::Access{who.UserID, target, std::nullopt};
    return d.Rights.Authorize(req.Ctx, who, right);
  }
  base::Result<bool> MayTry(const Request& req, int64_t target) { return Holds(req, target, "tools:edit"); }
  // A trial restore of an app's records uses the server's databases: only
  // for those who manage apps there.
  base::Result<bool> MayTryRecords(const Request& req, int64_t target) { return Holds(req, target, "apps:manage"); }

  void BundleError(Response& res, const base::Error& err) {
    // Puts the message beside the input that can cure it: a locked file or a wrong passphrase at
    // "passphrase", an unreadable or too new bundle at "file". What is left goes out as a store
    // error.
    if (base::Is(err, t::ErrBundleLocked)) return FieldError(res, "passphrase", err.Message());
    if (base::Is(err, crypto::ErrWrongPassphrase)) {
      return FieldError(res, "passphrase", "This passphrase does not open the file.");
    }
    if (base::Is(err, t::ErrNotBundle) || base::Is(err, t::ErrBundleTooNew)) {
      return FieldError(res, "file", err.Message());
    }
    WriteStoreError(res, d.Log, err);
  }

  // ---- Routes -------------------------------------------------------------------

  void Catalogue(Request& req, Response& res) {
    auto allowed = May(req, &Permission::View, guard::WorkspaceOf(req));
    if (!allowed) return WriteStoreError(res, d.Log, allowed.error());
    std::set<std::string, std::less<>> kinds;
    // A kind the caller may not view is left out of the listing instead of refusing the request;
    // with none allowed an empty set is passed on.
    for (const auto& [kind, ok] : *allowed) {
      if (ok) kinds.insert(kind);
    }
    auto c = d.Transfers.Catalogue(req.Ctx, guard::WorkspaceOf(req), kinds);
    if (!c) return WriteStoreError(res, d.Log, c.error());
    WriteJSON(res, http::status::ok, t::ToJson(*c));
  }

  static JsonFields SelectionFields(t::TransferSelection& s,
                                    std::map<std::string, std::optional<std::vector<std::string>>>& lists) {
    JsonFields f;
    for (std::string_view key :
         {"vendors", "models", "mcp_servers", "agents", "brains", "skills", "tools", "runbooks", "apps"}) {
      // Makes the entry in the map and binds the JSON key to it before anything is decoded. Adding
      // to a std::map does not move the entries already there, so earlier bindings stay good, but
      // `lists` and `s` must outlive the returned fields.
      f.TextList(key, lists[std::string(key)]);
    }
    f.Bool("app_source", s.AppSource).Bool("app_records", s.AppRecords);
    return f;
  }

  static void Fill(t::TransferSelection& s, std::map<std::string, std::optional<std::vector<std::string>>>& lists) {
    // Pairs the names used in JSON with the kinds. They have to be the same names as in
    // SelectionFields, or a list would be decoded and then not used.
    const std::vector<std::pair<std::string_view, std::string_view>> keys{
        {"vendors", t::kVendor}, {"models", t::kModel},     {"mcp_servers", t::kMCP},
        {"agents", t::kAgent},   {"brains", t::kBrain},     {"skills", t::kSkill},
        {"tools", t::kTool},     {"runbooks", t::kRunbook}, {"apps", t::kApp}};
    for (const auto& [key, kind] : keys) {
      // A key that was not sent leaves its optional empty and the selection as it was. The list is
      // moved out, so this runs once, after decoding.
      if (auto& l = lists[std::string(key)]) s.Of(kind) = std::move(*l);
    }
  }

  void Export(Request& req, Response& res) {
    t::TransferSelection s;
    std::map<std::string, std::optional<std::vector<std::string>>> lists;
    std::string passphrase;
    // Wipes the passphrase on every return below, and stands after it so that it is destroyed
    // first, while the string still exists.
    struct Clear {
      std::string& p;
      ~Clear() { crypto::detail::Wipe(p); }
    } clear{passphrase};
    JsonFields f = SelectionFields(s, lists);
    f.Text("passphrase", passphrase);
    if (!DecodeJSON(req, res, f)) return;
    Fill(s, lists);
    if (!MayView(req, res, s)) return;
    // Trimming serves just this test. Ten spaces are refused although they are long enough, while
    // a passphrase with spaces at its ends is used exactly as typed.
    if (base::TrimSpace(passphrase).empty()) {
      return FieldError(res, "passphrase", "Choose a passphrase: the file is locked with it.");
    }
    if (base::RuneCount(passphrase) < kMinPassphrase) {
      return FieldError(res, "passphrase", fmt::format("Use at least {} characters.", kMinPassphrase));
    }
    // Read in the caller's own workspace, which is where the secrets would leave from.
    auto carry = Carry(req, res);
    if (!carry) return;
    auto file = d.Transfers.Export(req.Ctx, guard::WorkspaceOf(req), passphrase, s, *carry);
    if (!file) {
      // A refusal over secrets is a 403 that names the kind. Other failures of the export are
      // shown at the selection.
      if (Refused(res, file.error())) return;
      return FieldError(res, "selection", file.error().Message());
    }
    // The day is taken in UTC, so near midnight the file name can differ from the caller's own
    // date.
    const auto day = date::floor<date::days>(std::chrono::system_clock::now());
    res.Header.set(http::field::content_type, "application/octet-stream");
    res.Header.set(http::field::content_disposition,
                   fmt::format("attachment; filename=kuv-export-{}.kuv", date::format("%Y-%m-%d", day)));
    // Keeps browsers and proxies from storing a copy of the exported file.
    res.Header.set(http::field::cache_control, "no-store");
    res.Write(http::status::ok, std::move(*file));
  }

  // The form of an upload; nothing once it has answered.
  std::optional<std::unique_ptr<Upload>> ReadUpload(Request& req, Response& res) {
    // Reads the body as it arrives, one part after another, so the order of the parts does not
    // matter and nothing is judged complete until the loop is over.
    auto form = Multipart::Open(req.Header("Content-Type"), req.Body.get());
    if (!form) {
      FieldError(res, "file", "send the file as a form upload");
      return std::nullopt;
    }
    auto up = std::make_unique<Upload>();
    const std::string too_large = fmt::format("the file is larger than {} MB", kFileLimit >> 20);
    for (;;) {
      auto part = form->Next();
      // Could be a broken form or a body past the limit of the route, and the message therefore
      // names both.
      if (!part) {
        FieldError(res, "file",
                   fmt::format("the upload could not be read, or it is larger than {} MB", kFileLimit >> 20));
        return std::nullopt;
      }
      // No error and no part means the form has ended.
      if (!*part) break;
      std::string bytes;
      char buf[64 * 1024];
      bool failed = false;
      for (;;) {
        auto n = form->Read(buf, sizeof buf);
        // A failed read and a part that is too large end the same way, with the text about the
        // size.
        if (!n) {
          failed = true;
          break;
        }
        if (*n == 0) break;
        bytes.append(buf, *n);
        // Checked after adding, so a part can pass the limit by at most one buffer of 64 KiB
        // before it is dropped. The bound holds for any part, not just the file.
        if (bytes.size() > kFileLimit) {
          failed = true;
          break;
        }
      }
      if (failed) {
        // The part may be the file or the passphrase, so it is wiped before the refusal, whatever
        // its name.
        crypto::detail::Wipe(bytes);
        FieldError(res, "file", too_large);
        return std::nullopt;
      }
      const std::string& name = (*part)->Name;
      if (name == "file") {
        // If a form sends the part twice the last one counts, and the bytes of the earlier one are
        // wiped before they are replaced.
        crypto::detail::Wipe(up->File);
        up->File = std::move(bytes);
      } else if (name == "passphrase") {
        crypto::detail::Wipe(up->Passphrase);
        // Copied and then wiped, where the file is moved: moving a short string can leave its
        // characters behind in `bytes`. The file is too large to hold twice.
        up->Passphrase = bytes;
        crypto::detail::Wipe(bytes);
      } else if (name == "decisions") {
        // An empty part counts as no decisions, not as bad JSON.
        if (bytes.empty()) continue;
        base::Json j = base::ParseJsonValue(bytes);
        bool ok = j.is_object();
        if (ok) {
          // One value that is not a string refuses the whole form. Entries taken before it do not
          // matter, as `up` is dropped with the return.
          for (const auto& [k, v] : j.items()) {
            if (!v.is_string()) {
              ok = false;
              break;
            }
            up->Decisions[k] = v.get<std::string>();
          }
        }
        if (!ok) {
          FieldError(res, "decisions", "not a list of decisions");
          return std::nullopt;
        }
      } else if (name == "workspace_id") {
        auto id = ParseDecimal(base::TrimSpace(bytes));
        // Zero is refused along with negative numbers, so that 0 keeps its one meaning of "not
        // sent".
        if (!id || *id <= 0) {
          FieldError(res, "workspace_id", "not a workspace");
          return std::nullopt;
        }
        up->Workspace = *id;
      } else {
        crypto::detail::Wipe(bytes);
      }
    }
    // A form without the part and one with an empty file end up here alike.
    if (up->File.empty()) {
      FieldError(res, "file", "choose an exported file");
      return std::nullopt;
    }
    return up;
  }

  static constexpr std::string_view kPreviewsBusy =
      "other previews of files are running; try again once they have finished";
  static constexpr std::string_view kImportsBusy =
      "other imports of files are running; try again once they have finished";

  void Preview(Request& req, Response& res) {
    // Comes before ReadUpload, and the handle is kept to the end of the function. Letting it go
    // earlier would free the place while the file is still in memory.
    auto mine = PersonPlace(*previews, req, res, kPreviewsBusy);
    if (!mine) return;
    auto up = ReadUpload(req, res);
    if (!up) return;
    // The target stands in the form, so it is not known until the upload has been read; that is
    // why the place in the workspace is taken so much later than the person's.
    auto target = Target(req, res, **up);
    if (!target) return;
    // What import asks: a right to add or replace something there.
    auto writer = Writer(req, res, *target);
    if (!writer) return;
    // One right is enough, for any kind and either way. Someone who can only add skills may
    // preview a file that also holds agents.
    bool may_write = false;
    for (std::string_view kind : t::Kinds())
      may_write = may_write || writer->first(kind, false) || writer->first(kind, true);
    if (!may_write) {
      return WriteError(res, http::status::forbidden, "forbidden", "you may not import into that workspace");
    }
    // Taken after the rights are checked, so people who may not write there do not use up the
    // places of those who may.
    auto here = WorkspacePlace(*previews, *target, res, kPreviewsBusy);
    if (!here) return;
    // These two are passed on as flags. Without the rights the preview still runs, just without
    // trying connections or restoring records.
    auto may_try = MayTry(req, *target);
    if (!may_try) return WriteStoreError(res, d.Log, may_try.error());
    auto may_try_records = MayTryRecords(req, *target);
    if (!may_try_records) return WriteStoreError(res, d.Log, may_try_records.error());
    auto p = d.Transfers.Preview(req.Ctx, *target, (*up)->File, (*up)->Passphrase, *may_try, *may_try_records);
    if (!p) return BundleError(res, p.error());
    WriteJSON(res, http::status::ok, t::ToJson(*p));
  }

  static base::Json Results(const std::vector<t::TransferResult>& results) {
    // Starts as an array, so no results are sent as [] and not as null.
    base::Json list = base::Json::array();
    for (const t::TransferResult& r : results) list.push_back(t::ToJson(r));
    return base::Json{{"results", std::move(list)}};
  }

  void Import(Request& req, Response& res) {
    auto mine = PersonPlace(*imports, req, res, kImportsBusy);
    if (!mine) return;
    auto up = ReadUpload(req, res);
    if (!up) return;
    auto target = Target(req, res, **up);
    if (!target) return;
    // The rights go down as a function, and d.Transfers asks it with a kind and whether something
    // is being replaced.
    auto writer = Writer(req, res, *target);
    if (!writer) return;
    // Import has counters of its own, and the place is held until the results are written.
    auto here = WorkspacePlace(*imports, *target, res, kImportsBusy);
    if (!here) return;
    auto results = d.Transfers.Import(req.Ctx, *target, (*up)->File, (*up)->Passphrase, (*up)->Decisions, writer->first,
                                      writer->second);
    if (!results) return BundleError(res, results.error());
    WriteJSON(res, http::status::ok, Results(*results));
  }

  struct CopyBody {
    t::TransferSelection Selection;
    int64_t Workspace = 0;
    t::Decisions Decisions;
  };

  // The shared first half of PreviewCopy and Copy: decode, check viewing in the source, then check
  // the target. Rights to write into the target are not asked here; Copy does that with Writer.
  std::optional<CopyBody> CopyTarget(Request& req, Response& res) {
    CopyBody body;
    std::map<std::string, std::optional<std::vector<std::string>>> lists;
    base::Json decisions;
    JsonFields f = SelectionFields(body.Selection, lists);
    // Taken as raw JSON so that its form can be checked below. Left out or sent as null, it stays
    // null and means no decisions.
    f.Int("workspace_id", body.Workspace).Value("decisions", decisions);
    if (!DecodeJSON(req, res, f)) return std::nullopt;
    Fill(body.Selection, lists);
    if (!decisions.is_null()) {
      bool ok = decisions.is_object();
      if (ok) {
        for (const auto& [k, v] : decisions.items()) {
          // Once a value is not a string `ok` stays false, so nothing after it is read as text,
          // and the whole body is refused below.
          if (!v.is_string()) ok = false;
          if (ok) body.Decisions[k] = v.get<std::string>();
        }
      }
      if (!ok) {
        WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
        return std::nullopt;
      }
    }
    if (!MayView(req, res, body.Selection)) return std::nullopt;
    // A body without a workspace leaves 0 and gets the same message as one that names the caller's
    // own.
    if (body.Workspace <= 0 || body.Workspace == guard::WorkspaceOf(req)) {
      FieldError(res, "workspace_id", "choose a workspace other than this one");
      return std::nullopt;
    }
    if (!Member(req, res, body.Workspace)) return std::nullopt;
    return body;
  }

  void PreviewCopy(Request& req, Response& res) {
    auto body = CopyTarget(req, res);
    if (!body) return;
    // Carry asks about the source workspace, while the two questions after it are about the
    // target.
    auto carry = Carry(req, res);
    if (!carry) return;
    auto may_try = MayTry(req, body->Workspace);
    if (!may_try) return WriteStoreError(res, d.Log, may_try.error());
    auto may_try_records = MayTryRecords(req, body->Workspace);
    if (!may_try_records) return WriteStoreError(res, d.Log, may_try_records.error());
    // No place is taken among the counters, since nothing is uploaded here.
    auto p = d.Transfers.PreviewCopy(req.Ctx, guard::WorkspaceOf(req), body->Workspace, body->Selection, *carry,
                                     *may_try, *may_try_records);
    if (!p) {
      // Has to come first: the line after it would report refused secrets as a fault of the
      // selection instead of a 403.
      if (Refused(res, p.error())) return;
      return FieldError(res, "selection", p.error().Message());
    }
    WriteJSON(res, http::status::ok, t::ToJson(*p));
  }

  void Copy(Request& req, Response& res) {
    auto body = CopyTarget(req, res);
    if (!body) return;
    // Rights on both sides are needed: Writer for adding and replacing in the target, Carry for
    // letting secrets out of the source.
    auto writer = Writer(req, res, body->Workspace);
    if (!writer) return;
    auto carry = Carry(req, res);
    if (!carry) return;
    auto results = d.Transfers.Copy(req.Ctx, guard::WorkspaceOf(req), body->Workspace, body->Selection, *carry,
                                    body->Decisions, writer->first, writer->second);
    if (!results) {
      if (Refused(res, results.error())) return;
      return FieldError(res, "selection", results.error().Message());
    }
    WriteJSON(res, http::status::ok, Results(*results));
  }
};

}  // namespace

void MountTransfer(const Router& guarded, Deps d) {
  // The routes below share this one object and with it the counters. One made per request would
  // start from zero and limit nothing.
  auto h = std::make_shared<Handlers>(Handlers{std::move(d)});
  Router r = guarded.Route("/transfer");
  // Mounted twice, so the path answers with and without a slash at its end.
  r.Get("", BindTo(h, &Handlers::Catalogue));
  r.Get("/", BindTo(h, &Handlers::Catalogue));
  r.Post("/export", BindTo(h, &Handlers::Export));
  // Stream leaves the body unread for the handler, which lets Preview and Import turn a busy
  // caller away before the upload is taken in.
  r.Stream("/preview", BindTo(h, &Handlers::Preview), kUploadLimit);
  r.Stream("/import", BindTo(h, &Handlers::Import), kUploadLimit);
  r.Post("/copy/preview", BindTo(h, &Handlers::PreviewCopy));
  r.Post("/copy", BindTo(h, &Handlers::Copy));
}

}  // namespace kuv::api::transfer
