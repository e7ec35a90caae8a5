/*
 * Changes knowledge bases in two stages: a planner turns the arguments into a checked plan or a
 * refusal, and a separate step carries the plan out. The validator stops after planning and shows
 * the plan's title and prompt for approval. The handler plans again from the same arguments and
 * then executes, so both apply the same rules to the store as it stands at that moment. Refusals
 * travel as ordinary results that the model can read, while store failures travel as errors.
 */
#include <variant>

#include "base/text.h"
#include "store/errors/errors.h"
#include "tool/result.h"
#include "tools/brain/args.h"
#include "tools/brain/brain.h"

namespace kuv::tools::brain {

namespace {

// One document cut from an import. The title is trimmed and not empty; the content may be empty.
struct ParsedDoc {
  std::string Title;
  std::string Content;
};

// Everything needed to describe a change and then carry it out. Op decides which of the other
// fields are filled in; the brain and the two card texts are set for every operation.
struct Plan {
  std::string Op;
  model::Brain Brain;
  std::string CardTitle;
  std::string CardPrompt;
  std::string Name;
  std::string Description;
  model::BrainCategory Category;
  std::string Title;
  std::string Content;
  std::vector<int64_t> Related;
  // For save_document, 0 means a new document and any other value is the one to update. For
  // delete_document it is the one to remove.
  int64_t DocID = 0;
  std::string DocTitle;
  std::vector<ParsedDoc> Documents;
};

// A plan, or the refusal to answer, or (as an error) a store failure.
using Planned = std::variant<Plan, tool::Result>;

constexpr char kReadOnly[] = "the {} knowledge base is read-only and cannot be changed.";

// The refusal is wrapped as a successful outcome, so callers can tell "the request was wrong" from
// "the store failed" and word the two differently.
base::Result<Planned> Refuse(std::string_view text) {
  auto r = tool::BadArguments(text);
  if (!r) return base::Fail(r.error());
  return Planned(std::move(*r));
}

std::string_view RightTrimBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Markdown cut at its top-level headings ("# Title"); text before the first
// heading is dropped.
std::vector<ParsedDoc> SplitMarkdown(std::string_view text) {
  std::vector<ParsedDoc> docs;
  std::vector<std::string> lines;
  // Finishes the document opened by the last heading: joins its lines, trims the blank ones at
  // both ends and empties the buffer for the next. Before the first heading there is nothing to
  // finish.
  auto close = [&] {
    if (docs.empty()) return;
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += (i > 0 ? "\n" : "") + lines[i];
    docs.back().Content = std::string(base::TrimSpace(body));
    lines.clear();
  };
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string_view l = RightTrimBlanks(line);
    // The space after a single "#" is required, so "## Trains" and "#NoSpace" remain body text. A
    // "# " with nothing after it has already lost its blank in the trim above and also counts as
    // body.
    if (l.starts_with("# ") && !base::TrimSpace(l.substr(2)).empty()) {
      close();
      docs.push_back({std::string(base::TrimSpace(l.substr(2))), ""});
      continue;
    }
    // The untrimmed line is kept, because two spaces at the end of a line mean a line break in
    // Markdown.
    if (!docs.empty()) lines.push_back(line);
  }
  // The last document has no following heading to finish it; without this call its body would be
  // lost.
  close();
  return docs;
}

// Decides what a write would do without changing anything, which is what lets the validator run it
// before approval. It holds references to the context, the store and the assigned ids, so it is
// built for a single call and not kept.
class Planner {
 public:
  Planner(const base::Context& ctx, store::BrainStore& brains, int64_t ws, const std::vector<int64_t>& assigned)
      : ctx_(ctx), brains_(brains), ws_(ws), assigned_(assigned) {}

  base::Result<Planned> Make(const Args& a) {
    const std::string op = a.Text("operation");
    const std::string_view t = base::TrimSpace(op);
    if (t.empty()) {
      return Refuse(
          "\"operation\" is required: one of save_category, save_document, import, delete_document, "
          "delete_category.");
    }
    if (t == "save_category") return SaveCategory(a);
    if (t == "save_document") return SaveDocument(a);
    if (t == "import") return Import(a);
    if (t == "delete_document") return DeleteDocument(a);
    if (t == "delete_category") return DeleteCategory(a);
    // Quotes the operation as it was sent, so stray blanks or a wrong capital show up in the
    // message.
    return Refuse(fmt::format("unknown operation {}.", base::Quote(op)));
  }

 private:
  // The brain named by the argument, when it is reachable and unlocked;
  // otherwise the refusal is put in `refusal`.
  base::Result<std::optional<model::Brain>> Writable(const Args& a, std::optional<tool::Result>& refusal) {
    const std::string name(base::TrimSpace(a.Text("brain")));
    auto refuse = [&](std::string_view text) -> base::Result<std::optional<model::Brain>> {
      auto r = tool::BadArguments(text);
      if (!r) return base::Fail(r.error());
      // Whenever the returned optional is empty, the refusal must be set: KUV_STEP tests only the
      // refusal, and the caller then reads the brain without another check.
      refusal = std::move(*r);
      return std::optional<model::Brain>();
    };
    if (name.empty()) return refuse("specify which knowledge base to write to, by name or slug.");
    auto reach = Reachable(ctx_, brains_, ws_, assigned_);
    if (!reach) return base::Fail(reach.error());
    const model::Brain* b = MatchBrain(*reach, name);
    if (b == nullptr) {
      return refuse(
          "that knowledge base is not one of yours; use the brain tool's discover to list what you can reach.");
    }
    // Checked after the match, so the lock is reported only for a brain the agent can reach.
    if (b->Locked) return refuse(fmt::format(kReadOnly, base::Quote(b->Name)));
    // Returned as a copy, since b points into reach, which ends with this function.
    return std::optional<model::Brain>(*b);
  }

  base::Result<std::optional<model::BrainCategory>> Category(const Args& a, const model::Brain& b,
                                                             std::optional<tool::Result>& refusal) {
    // Looks only inside the given brain and never creates a category, unlike saving a memory: a
    // mistyped name is refused instead of becoming a new category.
    const std::string name(base::TrimSpace(a.Text("category")));
    std::string text;
    if (name.empty()) {
      text = "specify the \"category\", by name.";
    } else {
      auto c = CategoryNamed(ctx_, brains_, ws_, b.ID, name);
      if (!c) return base::Fail(c.error());
      if (*c) return *c;
      text = fmt::format(
          "no category {} in {}; create it first with save_category, or pick an existing one (the brain tool's "
          "discover lists them).",
          base::Quote(name), base::Quote(b.Name));
    }
    auto r = tool::BadArguments(text);
    if (!r) return base::Fail(r.error());
    refusal = std::move(*r);
    return std::optional<model::BrainCategory>();
  }

// Each planner step: a store failure returns, a refusal answers.
// The first argument is a name the macro declares: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_STEP(var, expr)                  \
  std::optional<tool::Result> var##_refusal; \
  auto var = (expr);                         \
  if (!var) return base::Fail(var.error());  \
  if (var##_refusal) return Planned(std::move(*var##_refusal));
  // NOLINTEND(bugprone-macro-parentheses)

  base::Result<Planned> SaveCategory(const Args& a) {
    // The macro declares brain_refusal itself, which is why the name can be used in its own
    // argument. After the step, the first star opens the result and the second the optional.
    KUV_STEP(brain, Writable(a, brain_refusal));
    Plan p{.Op = "save_category", .Brain = **brain};
    p.Name = std::string(base::TrimSpace(a.Text("name")));
    if (p.Name.empty()) return Refuse("a category \"name\" is required.");
    p.Description = std::string(base::TrimSpace(a.Text("description")));
    p.CardTitle = "Add a knowledge category";
    p.CardPrompt = fmt::format("Add the category {} to {}.", base::Quote(p.Name), p.Brain.Name);
    return Planned(std::move(p));
  }

  base::Result<Planned> SaveDocument(const Args& a) {
    KUV_STEP(brain, Writable(a, brain_refusal));
    // Needs the brain from the step above, so an unreachable or locked brain is reported before a
    // wrong category.
    KUV_STEP(cat, Category(a, **brain, cat_refusal));
    Plan p{.Op = "save_document", .Brain = **brain, .Category = **cat};
    p.Title = std::string(base::TrimSpace(a.Text("title")));
    if (p.Title.empty()) return Refuse("a document \"title\" is required.");
    // Stored untrimmed; only the test for blank content trims.
    p.Content = a.Text("content");
    if (base::TrimSpace(p.Content).empty()) return Refuse("document \"content\" is required.");
    p.Related = a.Ints("related");
    auto existing = brains_.DocumentByTitle(ctx_, ws_, p.Category.ID, p.Title);
    if (existing) {
      p.DocID = existing->ID;
    } else if (!base::Is(existing.error(), store::ErrNotFound)) {
      // Treating a failed lookup as "no such title" would put "Add" on the card and could
      // duplicate a document.
      return base::Fail(existing.error());
    }
    const bool update = p.DocID != 0;
    p.CardTitle = std::string(update ? "Update" : "Add") + " a knowledge document";
    // A new title gives: Add "Refunds" to Team Handbook / Policies. An existing one gives: Update
    // "REFUNDS" in Team Handbook / Policies.
    p.CardPrompt = fmt::format("{} {} {} {} / {}.", update ? "Update" : "Add", base::Quote(p.Title),
                               update ? "in" : "to", p.Brain.Name, p.Category.Name);
    return Planned(std::move(p));
  }

  base::Result<Planned> Import(const Args& a) {
    KUV_STEP(brain, Writable(a, brain_refusal));
    KUV_STEP(cat, Category(a, **brain, cat_refusal));
    Plan p{.Op = "import", .Brain = **brain, .Category = **cat};
    const std::string markdown = a.Text("markdown");
    if (base::TrimSpace(markdown).empty()) return Refuse("provide the \"markdown\" to import.");
    for (auto& d : SplitMarkdown(markdown)) p.Documents.push_back({std::move(d.Title), std::move(d.Content)});
    if (p.Documents.empty()) {
      return Refuse(
          "no documents found; each document must start with a top-level Markdown heading (a line beginning with "
          "\"# \").");
    }
    p.CardTitle = "Import knowledge";
    // Counts headings, not distinct titles: text with Travel, Empty and Travel again says 3
    // documents, although only two remain after the import.
    p.CardPrompt =
        fmt::format("Import {} document(s) into {} / {}.", p.Documents.size(), p.Brain.Name, p.Category.Name);
    return Planned(std::move(p));
  }

  base::Result<Planned> DeleteDocument(const Args& a) {
    const int64_t id = a.Int("document");
    if (id <= 0) return Refuse("a \"document\" id is required to delete a document.");
    // The document comes first because its brain is not an argument here; the brain it belongs to
    // is then looked for among the reachable ones, and the lock is checked on that.
    auto doc = brains_.Document(ctx_, ws_, id);
    if (!doc && base::Is(doc.error(), store::ErrNotFound)) return Refuse("that document was not found.");
    if (!doc) return base::Fail(doc.error());
    auto reach = Reachable(ctx_, brains_, ws_, assigned_);
    if (!reach) return base::Fail(reach.error());
    const model::Brain* b = nullptr;
    for (const auto& r : *reach) {
      if (r.ID == doc->BrainID) b = &r;
    }
    if (b == nullptr) return Refuse("that document is not one you can reach.");
    if (b->Locked) return Refuse(fmt::format(kReadOnly, base::Quote(b->Name)));
    Plan p{.Op = "delete_document", .Brain = *b};
    p.DocID = doc->ID;
    // Kept in the plan because the answer names the document after it has been deleted.
    p.DocTitle = doc->Title;
    p.CardTitle = "Delete a knowledge document";
    p.CardPrompt = fmt::format("Delete {} from {}.", base::Quote(p.DocTitle), p.Brain.Name);
    return Planned(std::move(p));
  }

  base::Result<Planned> DeleteCategory(const Args& a) {
    KUV_STEP(brain, Writable(a, brain_refusal));
    KUV_STEP(cat, Category(a, **brain, cat_refusal));
    Plan p{.Op = "delete_category", .Brain = **brain, .Category = **cat};
    p.CardTitle = "Delete a knowledge category";
    p.CardPrompt = fmt::format("Delete {} and its documents from {}.", base::Quote(p.Category.Name), p.Brain.Name);
    return Planned(std::move(p));
  }
#undef KUV_STEP

  const base::Context& ctx_;
  store::BrainStore& brains_;
  int64_t ws_;
  const std::vector<int64_t>& assigned_;
};

// Carries out a plan without checking reach or locks again, so it must only be given plans that
// Planner made for the same workspace and assigned brains.
base::Result<tool::Result> Execute(const base::Context& ctx, store::BrainStore& brains, int64_t ws, Plan& p,
                                   const model::Actor& actor) {
  if (p.Op == "save_category") {
    model::BrainCategory c;
    c.BrainID = p.Brain.ID;
    c.Name = p.Name;
    c.Description = p.Description;
    if (auto r = brains.CreateCategory(ctx, ws, c, actor); !r) return base::Fail(r.error());
    return tool::Success({{"saved", "category"}, {"name", c.Name}, {"brain", p.Brain.Name}});
  }
  if (p.Op == "save_document") {
    model::BrainDocument d;
    // An id of 0 asks the store for a new document, and d.ID holds the real id once the save has
    // returned.
    d.ID = p.DocID;
    d.CategoryID = p.Category.ID;
    d.Title = p.Title;
    d.Content = p.Content;
    if (auto r = brains.SaveDocument(ctx, ws, d, p.Related, actor); !r) return base::Fail(r.error());
    return tool::Success({{"saved", "document"},
                          {"id", d.ID},
                          {"title", d.Title},
                          {"brain", p.Brain.Name},
                          {"category", p.Category.Name}});
  }
  if (p.Op == "import") {
    int64_t created = 0;
    int64_t updated = 0;
    for (const auto& doc : p.Documents) {
      model::BrainDocument d;
      // Looked up inside the loop and not while planning, so a title repeated in the same import
      // finds the document saved a moment earlier and updates it.
      auto existing = brains.DocumentByTitle(ctx, ws, p.Category.ID, doc.Title);
      if (existing) {
        d.ID = existing->ID;
      } else if (!base::Is(existing.error(), store::ErrNotFound)) {
        return base::Fail(existing.error());
      }
      d.CategoryID = p.Category.ID;
      d.Title = doc.Title;
      d.Content = doc.Content;
      // Read before the save fills in the id; afterwards every document would count as updated.
      const bool update = d.ID != 0;
      if (auto r = brains.SaveDocument(ctx, ws, d, {}, actor); !r) return base::Fail(r.error());
      ++(update ? updated : created);
    }
    return tool::Success({{"imported", true},
                          {"created", created},
                          {"updated", updated},
                          {"brain", p.Brain.Name},
                          {"category", p.Category.Name}});
  }
  if (p.Op == "delete_document") {
    if (auto r = brains.DeleteDocument(ctx, ws, p.DocID); !r) return base::Fail(r.error());
    return tool::Success({{"deleted", "document"}, {"title", p.DocTitle}, {"brain", p.Brain.Name}});
  }
  // Whatever is left is treated as delete_category. A new operation needs its own branch above
  // this line, or its plan would end up deleting a category.
  if (auto r = brains.DeleteCategory(ctx, ws, p.Category.ID); !r) return base::Fail(r.error());
  return tool::Success({{"deleted", "category"}, {"name", p.Category.Name}, {"brain", p.Brain.Name}});
}

// Shared by the validator and the handler, so both accept the same arguments. A new argument has
// to be added here as well as in the schema.
std::optional<Args> WriteArgs(std::string_view json) {
  auto a = Args::Parse(json);
  if (!a || !a->Typed({{"operation", 's'},
                       {"brain", 's'},
                       {"category", 's'},
                       {"name", 's'},
                       {"description", 's'},
                       {"title", 's'},
                       {"content", 's'},
                       {"related", 'a'},
                       {"markdown", 's'},
                       {"document", 'i'}})) {
    return std::nullopt;
  }
  return a;
}

tool::Validation NotOK(base::Result<tool::Result> r) {
  tool::Validation v;
  if (r) v.Result = std::move(*r);
  return v;
}

}  // namespace

tool::Validator WriteValidator(store::BrainStore& brains, std::vector<int64_t> assigned) {
  return [&brains, assigned = std::move(assigned)](const base::Context& ctx, const tool::Call& call) {
    auto a = WriteArgs(call.Args);
    if (!a) return NotOK(tool::BadArguments(kNotJSON));
    auto planned = Planner(ctx, brains, call.WorkspaceID, assigned).Make(*a);
    // The validator has no error to return, so a store failure becomes a refusal that invites
    // another try; the handler passes the same failure on as an error.
    if (!planned) return NotOK(tool::Transient("the knowledge base could not be read just now; try again."));
    if (auto* refusal = std::get_if<tool::Result>(&*planned)) return NotOK(std::move(*refusal));
    const Plan& p = std::get<Plan>(*planned);
    tool::Validation v;
    v.OK = true;
    v.ApprovalTitle = p.CardTitle;
    v.ApprovalPrompt = p.CardPrompt;
    return v;
  };
}

tool::Handler WriteHandler(store::BrainStore& brains, std::vector<int64_t> assigned, model::Actor actor) {
  return [&brains, assigned = std::move(assigned), actor = std::move(actor)](
             const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    auto a = WriteArgs(call.Args);
    if (!a) return tool::BadArguments(kNotJSON);
    // Plans afresh instead of reusing what the validator saw, because the store may have changed
    // since: a brain locked in the meantime is now refused, and a title saved in the meantime
    // turns an add into an update.
    auto planned = Planner(ctx, brains, call.WorkspaceID, assigned).Make(*a);
    if (!planned) return base::Fail(planned.error());
    if (auto* refusal = std::get_if<tool::Result>(&*planned)) return std::move(*refusal);
    return Execute(ctx, brains, call.WorkspaceID, std::get<Plan>(*planned), actor);
  };
}

// Each function builds a handler for the ids it is given and copies them, so the caller's list may
// go away afterwards. The store is only referred to and must outlive the kit and every handler
// made from it.
Kit Over(store::BrainStore& brains) {
  return Kit{
      .Read = [&brains](const std::vector<int64_t>& assigned) { return ReadHandler(brains, assigned); },
      .Write = [&brains](const std::vector<int64_t>& assigned,
                         model::Actor writer) { return WriteHandler(brains, assigned, std::move(writer)); },
      .Validate = [&brains](const std::vector<int64_t>& assigned) { return WriteValidator(brains, assigned); },
      .Memory = [&brains](int64_t memory_brain_id,
                          model::Actor writer) { return MemoryHandler(brains, memory_brain_id, std::move(writer)); },
  };
}

}  // namespace kuv::tools::brain
