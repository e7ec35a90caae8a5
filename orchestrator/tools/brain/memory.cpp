/*
 * Answers the memory tool, which searches, saves and opens notes in the one brain its handler is
 * bound to when built. Each call has its arguments parsed and type-checked first, then goes by the
 * trimmed operation to a search or to one of the helpers. Mistakes in the arguments come back as
 * refusals the model can read, while store failures are returned as errors. Saving finds or
 * creates the category first, because a title is looked up within a category.
 */
#include "base/text.h"
#include "store/errors/errors.h"
#include "tool/result.h"
#include "tools/brain/args.h"
#include "tools/brain/brain.h"

namespace kuv::tools::brain {

namespace {

// The category of that name in the memory brain, made when there is none.
base::Result<model::BrainCategory> FindOrCreateCategory(const base::Context& ctx, store::BrainStore& brains, int64_t ws,
                                                        int64_t brain_id, const std::string& name,
                                                        const model::Actor& actor) {
  auto found = CategoryNamed(ctx, brains, ws, brain_id, name);
  if (!found) return base::Fail(found.error());
  if (*found) return **found;
  model::BrainCategory c;
  c.BrainID = brain_id;
  c.Name = name;
  if (auto r = brains.CreateCategory(ctx, ws, c, actor); !r) return base::Fail(r.error());
  // CreateCategory has filled in the new id by now, and Save needs it to look up the title and
  // file the note.
  return c;
}

base::Result<tool::Result> Save(const base::Context& ctx, store::BrainStore& brains, int64_t ws, int64_t brain_id,
                                const model::Actor& actor, const Args& a) {
  const std::string category(base::TrimSpace(a.Text("category")));
  if (category.empty()) {
    return tool::BadArguments("a \"category\" is required to save a memory: reuse one that fits, or name a new one.");
  }
  const std::string title(base::TrimSpace(a.Text("title")));
  if (title.empty()) return tool::BadArguments("a \"title\" is required.");
  // Kept as given, unlike the category and title; only the check below trims, so leading and
  // trailing blank lines reach the store.
  const std::string content = a.Text("content");
  if (base::TrimSpace(content).empty()) return tool::BadArguments("\"content\" is required.");
  // Comes after every argument check, so a refused save leaves no empty category behind.
  auto cat = FindOrCreateCategory(ctx, brains, ws, brain_id, category, actor);
  if (!cat) return base::Fail(cat.error());
  model::BrainDocument d;
  // Titles are matched within this category only: the same title under another category becomes a
  // separate note.
  auto existing = brains.DocumentByTitle(ctx, ws, cat->ID, title);
  if (existing) {
    d.ID = existing->ID;
  } else if (!base::Is(existing.error(), store::ErrNotFound)) {
    // Any failure other than "not found" has to stop here; carrying on with id 0 would save a
    // second note under a title that may already exist.
    return base::Fail(existing.error());
  }
  // Must be read before SaveDocument, which gives a new note its id and would make every save look
  // like an update.
  const bool update = d.ID != 0;
  d.CategoryID = cat->ID;
  d.Title = title;
  d.Content = content;
  if (auto r = brains.SaveDocument(ctx, ws, d, a.Ints("related"), actor); !r) return base::Fail(r.error());
  return tool::Success(
      {{"memory", update ? "updated" : "saved"}, {"id", d.ID}, {"category", cat->Name}, {"title", title}});
}

base::Result<tool::Result> MemoryGet(const base::Context& ctx, store::BrainStore& brains, int64_t ws, int64_t brain_id,
                                     const Args& a) {
  const int64_t id = a.Int("document");
  if (id <= 0) return tool::BadArguments("a \"document\" id is required for get.");
  auto doc = brains.Document(ctx, ws, id);
  if (!doc && base::Is(doc.error(), store::ErrNotFound)) return tool::BadArguments("that memory was not found.");
  if (!doc) return base::Fail(doc.error());
  // The lookup above covers the whole workspace, so this comparison is what keeps one memory from
  // opening another brain's documents.
  if (doc->BrainID != brain_id) return tool::BadArguments("that document is not in your memory.");
  return tool::Success(
      {{"document",
        {{"id", doc->ID}, {"title", doc->Title}, {"content", doc->Content}, {"related", RelatedJson(doc->Related)}}}});
}

}  // namespace

// The handler keeps a reference to the store, which must outlive it, and its own copy of the
// actor.
tool::Handler MemoryHandler(store::BrainStore& brains, int64_t memory_brain_id, model::Actor actor) {
  return [&brains, memory_brain_id, actor = std::move(actor)](const base::Context& ctx,
                                                              const tool::Call& call) -> base::Result<tool::Result> {
    auto a = Args::Parse(call.Args);
    // Arguments that do not parse and arguments of the wrong type get the same refusal. A key that
    // is absent passes here and is checked by the operation that needs it.
    if (!a || !a->Typed({{"operation", 's'},
                         {"query", 's'},
                         {"limit", 'i'},
                         {"category", 's'},
                         {"title", 's'},
                         {"content", 's'},
                         {"related", 'a'},
                         {"document", 'i'}})) {
      return tool::BadArguments(kNotJSON);
    }
    const std::string op = a->Text("operation");
    const std::string_view t = base::TrimSpace(op);
    if (t.empty()) return tool::BadArguments("\"operation\" is required: one of \"search\", \"save\", \"get\".");
    if (t == "search") {
      const std::string query(base::TrimSpace(a->Text("query")));
      if (query.empty()) return tool::BadArguments("a \"query\" is required to search your memory.");
      auto hits = brains.Search(ctx, call.WorkspaceID, {memory_brain_id}, query, SearchLimit(a->Int("limit")));
      if (!hits) return base::Fail(hits.error());
      return tool::Success({{"query", query}, {"count", hits->size()}, {"results", HitsJson(*hits)}});
    }
    if (t == "save") return Save(ctx, brains, call.WorkspaceID, memory_brain_id, actor, *a);
    if (t == "get") return MemoryGet(ctx, brains, call.WorkspaceID, memory_brain_id, *a);
    return tool::BadArguments(fmt::format("unknown operation {}; use search, save or get.", base::Quote(op)));
  };
}

}  // namespace kuv::tools::brain
