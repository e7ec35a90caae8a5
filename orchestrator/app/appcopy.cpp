// Copying an app into a new app of the person's own: new handle, database,
// secrets and history, the source's files, look, icon, data access, tools
// and brain notes, and with records also the source's records and the
// record of the migrations that made them. The source is held still while
// it is copied; what a failed copy made is taken away again.
#include <algorithm>
#include <filesystem>
#include <tuple>

#include <openssl/crypto.h>

#include "app/appchats.h"
#include "app/appconsole.h"
#include "app/appcopies.h"
#include "app/appmaking.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/knowledge.h"
#include "app/permissions.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/text.h"
#include "dbserver/dbserver.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/confined.h"
#include "workshop/recipe.h"
#include "workshop/scaffold.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

namespace fs = std::filesystem;

// Makes the copy in an order that decides how it is undone. CopyApp gathers the refusals, claims
// the source, then makes the credentials, the database, the folder and the stored app; CopiedInto
// adds icon, data access, tools, notes and conversation. Until the app is stored, failures are
// undone by dropping the database and removing the folder; afterwards DeleteApp takes the copy
// away. Scope guards give the claims back on every return. Notes travel through ExportBrain and
// ImportBrain as a form whose links name positions, since document ids belong to the source's
// brain.
constexpr std::string_view kApplied = ".kuv/applied.json";

// For refusals found after the gathered problems were answered: one field in the same ErrAppChange
// shape, so the caller reads both alike.
std::unexpected<base::Error> AppcopyRefused(std::string field, std::string problem) {
  return Fail(ErrAppChange({{std::move(field), std::move(problem)}}));
}

// The source's record of the migrations its records went through, carried
// into the copy that holds those records; a source without one leaves none.
Result<> CarryApplied(const std::string& source, const std::string& copy) {
  auto from = workshop::ConfinedRoot::Open(source);
  if (!from) return Fail(from.error());
  auto record = from->ReadFile(kApplied);
  if (!record) {
    if (workshop::IsNotExist(record.error())) return {};
    return Fail(record.error());
  }
  auto into = workshop::ConfinedRoot::Open(copy);
  if (!into) return Fail(into.error());
  return into->WriteFile(kApplied, *record, 0600, true);
}

}  // namespace

// ---- Brain notes --------------------------------------------------------------

Result<BrainForm> ExportBrain(store::BrainStore& brains, const Context& ctx, int64_t workspace_id,
                              const model::Brain& brain) {
  BrainForm out{.Name = brain.Name, .Description = brain.Description, .Locked = brain.Locked, .Categories = {}};
  auto categories = brains.Categories(ctx, workspace_id, brain.ID);
  if (!categories) return Fail(categories.error());
  // Weight decides first and the name breaks ties: (2, A), (1, Z), (1, B) becomes B, Z, A. The
  // sort is stable, so full ties keep the store's order. The keys below are built from these
  // positions.
  std::ranges::stable_sort(*categories, [](const model::BrainCategory& x, const model::BrainCategory& y) {
    return std::tie(x.Weight, x.Name) < std::tie(y.Weight, y.Name);
  });
  std::map<int64_t, std::string> keys;
  // Links wait here until all documents have keys, because a document may link to one in a later
  // category. Places are kept as indexes, since the vectors still grow and pointers into them
  // could dangle.
  std::vector<std::pair<std::pair<size_t, size_t>, std::vector<model::BrainLink>>> links;
  for (size_t i = 0; i < categories->size(); ++i) {
    const model::BrainCategory& c = (*categories)[i];
    // The reference holds until the next emplace_back may move the categories, so it is used
    // within this round alone.
    BrainCategoryForm& category = out.Categories.emplace_back(
        BrainCategoryForm{.Name = c.Name, .Description = c.Description, .Weight = c.Weight, .Documents = {}});
    auto documents = brains.Documents(ctx, workspace_id, c.ID);
    if (!documents) return Fail(documents.error());
    std::ranges::stable_sort(*documents, [](const model::BrainDocument& x, const model::BrainDocument& y) {
      return std::tie(x.Weight, x.Title) < std::tie(y.Weight, y.Title);
    });
    for (size_t j = 0; j < documents->size(); ++j) {
      // The listed entry gives the order and the id; the content and the links are taken from the
      // document read singly.
      auto d = brains.Document(ctx, workspace_id, (*documents)[j].ID);
      if (!d) return Fail(d.error());
      // The key is the position after sorting, counted from 0: the third document of the first
      // category is "c0-d2".
      std::string key = fmt::format("c{}-d{}", i, j);
      keys[d->ID] = key;
      category.Documents.push_back(
          {.Key = std::move(key), .Title = d->Title, .Content = d->Content, .Weight = d->Weight, .Related = {}});
      links.emplace_back(std::pair{i, j}, std::move(d->Related));
    }
  }
  for (auto& [at, related] : links) {
    for (const model::BrainLink& l : related) {
      // Links to documents outside this brain have no key and are left out. If documents 11 and 12
      // have the keys "c0-d0" and "c1-d0", and 11 links to 12 and 40, its Related becomes just
      // "c1-d0".
      if (auto k = keys.find(l.ID); k != keys.end()) {
        out.Categories[at.first].Documents[at.second].Related.push_back(k->second);
      }
    }
  }
  return out;
}

Result<model::Brain> ImportBrain(store::BrainStore& brains, const Context& ctx, int64_t workspace_id,
                                 const model::Brain* into, const BrainForm& form, const model::Actor& actor) {
  model::Brain target;
  if (into != nullptr) {
    target = *into;
  } else {
    target.WorkspaceID = workspace_id;
    target.Name = form.Name;
  }
  // Set for both cases, so an existing brain loses its own description and locked flag to the
  // form; its name stays, as form.Name serves new brains alone.
  target.Description = form.Description;
  target.Locked = form.Locked;
  if (auto written = brains.WriteWholeBrain(ctx, target, BrainSections(form.Categories), actor); !written) {
    return Fail(written.error());
  }
  return target;
}

// ---- Copies -------------------------------------------------------------------

AppCopies::AppCopies(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      log_(deps.Log),
      rights_(deps.Rights),
      runs_(deps.Runs),
      artifacts_(deps.Artifacts),
      brains_(deps.Brains) {}

// The text continues the field name "from", so it is no full sentence; CannotCopy has its own
// wording for the page and uses this one as a test.
std::string AppCopies::CopyRefusal(const model::Artifact& app) const {
  if (app.BuildOnly) return "came here with its build and not its source, so it cannot be copied";
  auto recipes = workshop::LoadRecipes(rt_.Root() + "/" + app.Handle);
  // Unreadable recipes, a missing catalog and a different contract are all refused alike. CopyApp
  // relies on the catalog part, as it later uses the catalog without checking it again.
  if (!recipes || !rt_.Catalog() || recipes->first.Contract != rt_.Catalog()->Server.Contract) {
    return "was made by an earlier version of KUV, so it cannot be copied";
  }
  return {};
}

std::string AppCopies::CannotCopy(const model::Artifact& app) const {
  // When apps as a whole are unusable, no reason about this one is given; CopyApp answers that
  // case with ErrAppsUnavailable.
  if (!rt_.Unusable().empty()) return {};
  if (app.BuildOnly) return "It came here with its build and not its source, so it cannot be copied.";
  if (!CopyRefusal(app).empty()) return "Made by an earlier version of KUV, so it cannot be copied.";
  return {};
}

Result<model::Artifact> AppCopies::CopyApp(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                           const std::string& from_uid, const std::string& name,
                                           const std::string& description, bool records) {
  if (!rt_.Unusable().empty()) return Fail(ErrAppsUnavailable);
  const std::string new_name(base::TrimSpace(name));
  const std::string new_description(base::TrimSpace(description));
  // Problems of the name, the description and the source are collected first, so the person gets
  // them in one answer.
  std::map<std::string, std::string> problems = NameProblems(new_name, new_description);
  auto source = rt_.Running().AppByUID(ctx, workspace_id, user_id, from_uid);
  if (!source) {
    if (!base::Is(source.error(), store::ErrNotFound)) return Fail(source.error());
    problems["from"] = "is not one of your apps";
  } else if (std::string refusal = CopyRefusal(*source); !refusal.empty()) {
    problems["from"] = std::move(refusal);
  }
  // Past this point the source holds an app: a missing one has put a problem under "from" or
  // returned its error.
  if (!problems.empty()) return Fail(ErrAppChange(std::move(problems)));
  const workshop::Look* look = rt_.Catalog()->FindLook(source->Look);
  dbserver::Server* server = rt_.ServerFor(source->Database);
  if (look == nullptr || server == nullptr) {
    return AppcopyRefused("from", "keeps its records in a database this computer cannot run now");
  }

  if (!rt_.Changing().Take(source->ID)) {
    return AppcopyRefused("from", "is changing version right now: copy it once that has finished");
  }
  // Declared after Take has succeeded, so a refused attempt does not clear the mark that someone
  // else holds.
  struct Giving {
    ChangingApps& marks;
    int64_t id;
    ~Giving() { marks.Give(id); }
  } giving{rt_.Changing(), source->ID};
  run::Release release;
  // Stays without effect when the app has no session or there is no run manager, as release is
  // then empty. Guards end in reverse order: the creating lock first, then this hold, then the
  // mark.
  struct Releasing {
    run::Release& release;
    ~Releasing() {
      if (release) release();
    }
  } releasing{release};
  if (source->SessionID && runs_) {
    auto held = runs_->Hold(ctx, *source->SessionID);
    if (!held) {
      if (base::Is(held.error(), run::ErrAnswering)) {
        return AppcopyRefused("from", "is being changed by the agent right now: copy it once it has finished");
      }
      if (base::Is(held.error(), run::ErrCompacting)) {
        return AppcopyRefused("from", "is busy with its conversation right now: copy it once that has finished");
      }
      return Fail(held.error());
    }
    release = std::move(*held);
  }
  // Taken after the source's claims, so refusals about the source are answered without waiting for
  // another creation. It is held until the return, through CopiedInto as well.
  std::lock_guard creating(rt_.Creating());

  auto fresh = rt_.Making().Provisioned(ctx, *server, new_name);
  if (!fresh) return Fail(fresh.error());
  // Wipes the plain password on every return from here. OPENSSL_cleanse is used because a plain
  // memset on memory about to be freed may be optimized away. The guard is declared after fresh
  // and so runs before the string is destroyed.
  struct Cleansing {
    std::string& secret;
    ~Cleansing() { OPENSSL_cleanse(secret.data(), secret.size()); }
  } cleansing{fresh->Password};
  const std::string& handle = fresh->Handle;
  // The name follows from the handle, so handle "notes" gives "app_notes"; the source's database
  // is found by the same rule below.
  const std::string database = "app_" + handle;

  // What the clean-ups do must finish even when the caller has gone.
  const Context undo_ctx = base::WithoutCancel(ctx);
  const std::string folder = rt_.Root() + "/" + handle;
  const std::string source_folder = rt_.Root() + "/" + source->Handle;
  // A failed clean-up goes to Undone with the log and returns nothing, so the caller still gets
  // the error that began it.
  auto drop = [&] { Undone(log_, server->Drop(undo_ctx, database), "its database", handle); };
  auto remove_folder = [&] {
    // The error_code form keeps a failed removal from throwing past the error being returned.
    std::error_code ec;
    fs::remove_all(folder, ec);
  };

  // The new database is dropped so that the copy of the source's can take its name. Both steps use
  // the uncancelled context, so a caller who leaves does not stop the work between them.
  if (records) {
    if (auto emptied = server->DropDatabase(undo_ctx, database); !emptied) {
      drop();
      return Fail(emptied.error());
    }
    if (auto copied = server->Copy(undo_ctx, "app_" + source->Handle, database, database, fresh->Password); !copied) {
      drop();
      return Fail(Errorf("copy the records of {}: {}", source->Handle, copied.error()));
    }
  }
  workshop::Spec spec{.Name = new_name, .Handle = handle, .Look = look, .Database = source->Database};
  if (auto made =
          workshop::CopyApp(*rt_.Catalog(), source_folder, folder, records, "Copied from " + source->Name, spec);
      !made) {
    drop();
    return Fail(Errorf("copy the app's folder: {}", made.error()));
  }
  // Carried with the records alone: a copy without them starts with a fresh database, and the
  // record would claim migrations it never went through. It needs the folder made above, so a
  // failure here undoes both folder and database.
  if (records) {
    if (auto carried = CarryApplied(source_folder, folder); !carried) {
      remove_folder();
      drop();
      return Fail(Errorf("copy the app's folder: {}", carried.error()));
    }
  }
  model::Artifact made;
  made.WorkspaceID = workspace_id;
  made.UserID = user_id;
  made.Handle = handle;
  made.Name = new_name;
  made.Description = new_description;
  made.Brief = source->Brief;
  made.Server = source->Server;
  made.Database = source->Database;
  made.Look = source->Look;
  made.SecretsEnc = std::move(fresh->Sealed);
  // The clean-ups are handed over as a callback, so the error branch does not call them again.
  if (auto stored = rt_.Making().StoreNewApp(ctx, made,
                                             [&] {
                                               remove_folder();
                                               drop();
                                             });
      !stored) {
    return Fail(stored.error());
  }
  auto done = CopiedInto(ctx, made, *source, user_id);
  if (!done) {
    // The copy is a stored app by now, so it is deleted as one instead of through the two lambdas.
    // A failed deletion is logged and the first error is still returned.
    if (auto gone = rt_.Running().DeleteApp(undo_ctx, made); !gone) {
      log_.Warn().Err(gone.error()).Str("app", made.Handle).Msg("a copy that failed could not be taken away");
    }
    return Fail(done.error());
  }
  // The app is captured by value because the work may outlive this call. A failed start is logged
  // and the copy stays.
  rt_.InBackground([this, app = *done](const Context& work) {
    if (auto up = rt_.Running().Up(work, app, true); up.Err) {
      log_.Warn().Err(*up.Err).Str("app", app.Handle).Msg("a copied app did not start");
    }
  });
  return done;
}

Result<model::Artifact> AppCopies::CopiedInto(const Context& ctx, model::Artifact made, const model::Artifact& from,
                                              int64_t user_id) {
  model::Bytes image;
  if (from.HasIconImage) {
    auto stored = artifacts_.IconImage(ctx, from.ID);
    if (!stored) return Fail(stored.error());
    if (*stored) image = std::move(**stored);
  }
  if (auto icon = artifacts_.SetIcon(ctx, made.ID, from.Icon, from.IconTone, image); !icon) {
    return Fail(icon.error());
  }
  made.Icon = from.Icon;
  made.IconTone = from.IconTone;
  // Taken from the bytes read and not from the source's flag: if the store returned no image, the
  // copy does not claim one.
  made.HasIconImage = !image.empty();
  if (auto access = artifacts_.SetDataAccess(ctx, made.ID, from.DataAccess, from.DataPolicy, from.DataCallRoutines);
      !access) {
    return Fail(access.error());
  }
  made.DataAccess = from.DataAccess;
  made.DataPolicy = from.DataPolicy;
  made.DataCallRoutines = from.DataCallRoutines;
  if (auto tools = rt_.Toolbox().CopyTools(ctx, made, from, user_id); !tools) return Fail(tools.error());

  // The copy needs a brain of its own whether or not the source has notes, so a failure here fails
  // the copy.
  auto brain = rt_.Chats().BrainOf(ctx, made, user_id);
  if (!brain) return Fail(brain.error());
  auto notes = brains_.AppBrain(ctx, from.ID);
  // A source without a brain is no error; its copy just gets no notes.
  if (!notes && !base::Is(notes.error(), store::ErrNotFound)) return Fail(notes.error());
  if (notes) {
    auto form = ExportBrain(brains_, ctx, from.WorkspaceID, *notes);
    if (!form) return Fail(form.error());
    // ImportBrain writes the form's description and locked flag into the target, so the copy's own
    // values are put in first; what comes from the source is the categories with their documents.
    form->Description = brain->Description;
    form->Locked = brain->Locked;
    auto actor = rights_.Acting(ctx, user_id);
    if (!actor) return Fail(actor.error());
    if (auto imported = ImportBrain(brains_, ctx, made.WorkspaceID, &*brain, *form, *actor); !imported) {
      return Fail(Errorf("copy the notes of {}: {}", from.Handle, imported.error()));
    }
  }

  // Made last, so a failure in the steps above leaves no conversation to take away.
  auto conversation = rt_.Chats().NewConversation(ctx, made);
  if (!conversation) return Fail(conversation.error());
  if (auto recorded = artifacts_.SetSession(ctx, made.ID, conversation->ID); !recorded) {
    return Fail(recorded.error());
  }
  made.SessionID = conversation->ID;
  return made;
}

}  // namespace kuv::app
