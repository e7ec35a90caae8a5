/*
 * Answers the read-only brain tool: discover lists the assigned brains with their categories,
 * search looks through them, and get opens one document. The handler parses and type-checks the
 * arguments, then passes the assigned ids to the chosen operation, and each operation applies that
 * list itself. Arguments the caller can correct produce refusals, while a failing store call
 * returns an error, except when a related document's preview is being loaded.
 */
#include <algorithm>

#include "base/text.h"
#include "store/errors/errors.h"
#include "tool/result.h"
#include "tools/brain/args.h"
#include "tools/brain/brain.h"

namespace kuv::tools::brain {

namespace {

// Counted in runes, not bytes, so a cut never falls inside a multi-byte character.
constexpr size_t kPreview = 240;

std::string Preview(std::string_view content) {
  const std::string_view t = base::TrimSpace(content);
  // At exactly 240 runes the text is returned whole; at 241 it is cut to 240 and the ellipsis is
  // added.
  if (base::RuneCount(t) <= kPreview) return std::string(t);
  return std::string(base::TruncateRunes(t, kPreview)) + "\u2026";
}

base::Result<tool::Result> Discover(const base::Context& ctx, store::BrainStore& brains, int64_t ws,
                                    const std::vector<int64_t>& assigned) {
  auto reach = Reachable(ctx, brains, ws, assigned);
  if (!reach) return base::Fail(reach.error());
  base::Json list = base::Json::array();
  for (const auto& b : *reach) {
    // One query for each brain, and a failure on one fails the whole listing instead of returning
    // part of it.
    auto cats = brains.Categories(ctx, ws, b.ID);
    if (!cats) return base::Fail(cats.error());
    base::Json names = base::Json::array();
    for (const auto& c : *cats) names.push_back(c.Name);
    list.push_back({{"brain", b.Name},
                    {"slug", b.Slug},
                    {"description", b.Description},
                    {"read_only", b.Locked},
                    {"categories", std::move(names)}});
  }
  return tool::Success({{"brains", std::move(list)}});
}

base::Result<tool::Result> Search(const base::Context& ctx, store::BrainStore& brains, int64_t ws,
                                  const std::vector<int64_t>& assigned, const Args& a) {
  const std::string query(base::TrimSpace(a.Text("query")));
  if (query.empty()) return tool::BadArguments("\"query\" is required to search.");
  // With no brain named, the search covers the whole assigned list. A name can only narrow it,
  // since it is matched against the reachable brains alone.
  std::vector<int64_t> ids = assigned;
  if (const std::string name(base::TrimSpace(a.Text("brain"))); !name.empty()) {
    auto reach = Reachable(ctx, brains, ws, assigned);
    if (!reach) return base::Fail(reach.error());
    const model::Brain* b = MatchBrain(*reach, name);
    if (b == nullptr) {
      return tool::BadArguments("that knowledge base is not one of yours; use discover to list what you can reach.");
    }
    ids = {b->ID};
  }
  auto hits = brains.Search(ctx, ws, ids, query, SearchLimit(a.Int("limit")));
  if (!hits) return base::Fail(hits.error());
  return tool::Success({{"query", query}, {"count", hits->size()}, {"results", HitsJson(*hits)}});
}

base::Result<tool::Result> Get(const base::Context& ctx, store::BrainStore& brains, int64_t ws,
                               const std::vector<int64_t>& assigned, const Args& a) {
  const int64_t id = a.Int("document");
  if (id <= 0) return tool::BadArguments("\"document\" (a document id) is required for get.");
  auto doc = brains.Document(ctx, ws, id);
  if (!doc && base::Is(doc.error(), store::ErrNotFound)) return tool::BadArguments("that document was not found.");
  if (!doc) return base::Fail(doc.error());
  // Document finds any id in the workspace, so reach has to be checked afterwards against the
  // brain the document belongs to.
  if (std::find(assigned.begin(), assigned.end(), doc->BrainID) == assigned.end()) {
    return tool::BadArguments("that document is not one you can reach.");
  }
  base::Json related = RelatedJson(doc->Related);
  if (a.Bool("include_related")) {
    // Each related entry costs one more lookup. A linked document that cannot be loaded just goes
    // without a preview, so one bad link does not spoil the document that was asked for.
    for (auto& entry : related) {
      auto linked = brains.Document(ctx, ws, entry["document"].get<int64_t>());
      if (linked) entry["preview"] = Preview(linked->Content);
    }
  }
  return tool::Success(
      {{"document",
        {{"id", doc->ID}, {"title", doc->Title}, {"content", doc->Content}, {"related", std::move(related)}}}});
}

}  // namespace

// The assigned ids are moved into the handler, so changing who may read what means building a new
// handler. The store is held by reference and must outlive it.
tool::Handler ReadHandler(store::BrainStore& brains, std::vector<int64_t> assigned) {
  return [&brains, assigned = std::move(assigned)](const base::Context& ctx,
                                                   const tool::Call& call) -> base::Result<tool::Result> {
    auto a = Args::Parse(call.Args);
    if (!a || !a->Typed({{"operation", 's'},
                         {"brain", 's'},
                         {"query", 's'},
                         {"limit", 'i'},
                         {"document", 'i'},
                         {"include_related", 'b'}})) {
      return tool::BadArguments(kNotJSON);
    }
    const std::string op = a->Text("operation");
    // A view into op, which therefore has to stay alive. The unknown-operation message quotes op
    // itself, with any blanks around it.
    const std::string_view trimmed = base::TrimSpace(op);
    if (trimmed.empty()) {
      return tool::BadArguments("\"operation\" is required: one of \"discover\", \"search\", \"get\".");
    }
    if (trimmed == "discover") return Discover(ctx, brains, call.WorkspaceID, assigned);
    if (trimmed == "search") return Search(ctx, brains, call.WorkspaceID, assigned, *a);
    if (trimmed == "get") return Get(ctx, brains, call.WorkspaceID, assigned, *a);
    return tool::BadArguments(fmt::format("unknown operation {}; use discover, search or get.", base::Quote(op)));
  };
}

}  // namespace kuv::tools::brain
