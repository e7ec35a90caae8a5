/*
 * Turns the text of a call into checked arguments, and holds the lookups and JSON shapes the brain
 * tools share. A call goes through Parse, then Typed, then the getters: the getters answer a wrong
 * type with a default, so a mistake shows up in Typed or not at all. Brains are narrowed to the
 * assigned ones by Reachable before MatchBrain picks one by name, which keeps a name from reaching
 * a brain outside that list. Store errors are passed up unchanged, apart from a plain "not found".
 */
#include "tools/brain/args.h"

#include <algorithm>

#include "base/jsonenc.h"
#include "base/text.h"
#include "model/names.h"
#include "model/unicode.h"

namespace kuv::tools::brain {

// Makes sure the value is an object before it is kept, since the getters look members up by name
// in it.
std::optional<Args> Args::Parse(std::string_view json) {
  auto v = base::ParseJson(json);
  if (!v || !v->is_object()) return std::nullopt;
  Args a;
  a.v_ = std::move(*v);
  return a;
}

bool Args::Typed(std::initializer_list<std::pair<const char*, char>> members) const {
  for (const auto& [key, type] : members) {
    auto it = v_.find(key);
    // Absent and null both pass, so this does not make a member required; the caller has to test
    // for that.
    if (it == v_.end() || it->is_null()) continue;
    switch (type) {
      case 's':
        if (!it->is_string()) return false;
        break;
      case 'i':
        if (!it->is_number_integer()) return false;
        break;
      case 'b':
        if (!it->is_boolean()) return false;
        break;
      case 'a':
        if (!it->is_array()) return false;
        // Each element is checked because Ints converts them without looking. An empty array
        // passes.
        for (const auto& e : *it) {
          if (!e.is_number_integer()) return false;
        }
        break;
      // A type letter not listed above fails the call, though only once the member is present.
      default: return false;
    }
  }
  return true;
}

// A missing member, a null and a wrong type all give the empty string, so a caller cannot tell
// them from "" here. Int and Bool do the same with 0 and false.
std::string Args::Text(const char* key) const {
  auto it = v_.find(key);
  return it != v_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Args::Int(const char* key) const {
  auto it = v_.find(key);
  return it != v_.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool Args::Bool(const char* key) const {
  auto it = v_.find(key);
  return it != v_.end() && it->is_boolean() && it->get<bool>();
}

std::vector<int64_t> Args::Ints(const char* key) const {
  std::vector<int64_t> out;
  auto it = v_.find(key);
  if (it == v_.end() || !it->is_array()) return out;
  // get throws on an element that is not a number, so Typed with 'a' has to have accepted this
  // member first.
  for (const auto& e : *it) out.push_back(e.get<int64_t>());
  return out;
}

int SearchLimit(int64_t limit) {
  if (limit <= 0) return 10;
  // The smaller value is taken in 64 bits before the cast, so a huge limit becomes 25 and does not
  // wrap: 7 stays 7, 100 gives 25.
  return static_cast<int>(std::min<int64_t>(limit, 25));
}

// Starts from the workspace's brains and not from the assigned ids, so an id that belongs to
// another workspace or no longer exists drops out without an error. With nothing assigned the list
// is empty.
base::Result<std::vector<model::Brain>> Reachable(const base::Context& ctx, store::BrainStore& brains,
                                                  int64_t workspace_id, const std::vector<int64_t>& assigned) {
  auto all = brains.Brains(ctx, workspace_id);
  if (!all) return base::Fail(all.error());
  std::vector<model::Brain> out;
  for (auto& b : *all) {
    if (std::find(assigned.begin(), assigned.end(), b.ID) != assigned.end()) out.push_back(std::move(b));
  }
  return out;
}

// The order of the list decides, not the kind of match: an earlier brain that fits by slug wins
// over a later one that fits by name. A blank name gives null. The pointer is into list, so the
// list must outlive it.
const model::Brain* MatchBrain(const std::vector<model::Brain>& list, std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return nullptr;
  const std::string slug = model::Slugify(name);
  for (const auto& b : list) {
    if (model::unicode::EqualFold(b.Name, name) || b.Slug == name || b.Slug == slug) return &b;
  }
  return nullptr;
}

base::Json HitsJson(const std::vector<model::BrainHit>& hits) {
  base::Json out = base::Json::array();
  for (const auto& h : hits) {
    out.push_back({{"document_id", h.DocumentID},
                   {"brain_id", h.BrainID},
                   {"brain", h.Brain},
                   {"category_id", h.CategoryID},
                   {"category", h.Category},
                   {"title", h.Title},
                   {"snippet", h.Snippet},
                   {"score", h.Score}});
  }
  return out;
}

// The two layers differ: an error means the store could not be read, an empty optional that no
// category has the name. The name is compared untrimmed, unlike in MatchBrain.
base::Result<std::optional<model::BrainCategory>> CategoryNamed(const base::Context& ctx, store::BrainStore& brains,
                                                                int64_t workspace_id, int64_t brain_id,
                                                                std::string_view name) {
  auto cats = brains.Categories(ctx, workspace_id, brain_id);
  if (!cats) return base::Fail(cats.error());
  for (auto& c : *cats) {
    if (model::unicode::EqualFold(c.Name, name)) return std::optional<model::BrainCategory>(std::move(c));
  }
  return std::optional<model::BrainCategory>();
}

base::Json RelatedJson(const std::vector<model::BrainLink>& links) {
  base::Json out = base::Json::array();
  for (const auto& l : links) out.push_back({{"document", l.ID}, {"title", l.Title}, {"category", l.Category}});
  return out;
}

}  // namespace kuv::tools::brain
