/*
 * Keeps the links between documents, reads them back, and answers full-text searches with short
 * extracts. A link is stored as two rows, one per direction, so readers need to filter on just one
 * column to see it from either end. A search turns the query into a boolean full-text term, lets
 * the database rank the matches, and then cuts a snippet from each hit's content. The snippet code
 * looks for the match in a lowered copy of the text but cuts from the original, which works
 * because lowering keeps each byte position.
 */
#include <set>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "store/sqlstore/brains.h"
#include "store/sqlstore/store_util.h"
#include "store/sqlstore/texts.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

constexpr int kDefaultHits = 10;
// The highest limit a caller may ask for; a limit outside 1 to 50 is replaced by the default, not
// clamped.
constexpr int kMaxHits = 50;
constexpr size_t kSnippetReach = 120;
constexpr size_t kSnippetWhole = 240;

// The code point at s[i] and the index after it; an invalid byte is itself.
UChar32 NextCodePoint(std::string_view s, size_t& i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT moves the index forward even on malformed input and then sets c to a negative value,
  // so loops built on this always end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    size_t at = i;
    UChar32 c = NextCodePoint(s, i);
    // A malformed byte has a negative code and counts as part of a word, so it is kept and not
    // dropped as a space.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && in_word) {
      out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // A last word with no space after it is still open here. The views point into s, so the caller's
  // text must outlive the result.
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// Lower case, code point by code point, keeping every byte position: a
// character whose lower case takes more or fewer bytes stays as it is.
std::string LowerSameLength(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    UChar32 c = NextCodePoint(s, i);
    std::string_view original = s.substr(at, i - at);
    if (c < 0) {
      out += original;
      continue;
    }
    UChar32 lower = u_tolower(c);
    // The Kelvin sign, for example, takes three bytes but its lower case "k" takes one; replacing
    // it would shift all later positions.
    if (U8_LENGTH(lower) != static_cast<int32_t>(original.size())) {
      out += original;
      continue;
    }
    uint8_t buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);  // the length was checked above
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// In UTF-8 the second and later bytes of a character have the form 10xxxxxx: 0xA9 passes, the lead
// byte 0xC3 does not.
bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string Snippet(std::string_view text, std::string_view query) {
  if (text.empty()) return "";
  std::string flat;
  for (auto word : Fields(text)) {
    if (!flat.empty()) flat += ' ';
    flat += word;
  }
  // Lowered after the white space is flattened, so that an offset found in this copy is valid in
  // flat too.
  std::string lowered = LowerSameLength(flat);
  std::string lowered_query = LowerSameLength(query);
  size_t match = std::string::npos;
  // The order of the query decides, not the order in the text, and a word may also match inside a
  // longer one.
  for (auto word : Fields(lowered_query)) {
    match = lowered.find(word);
    if (match != std::string::npos) break;
  }
  if (match == std::string::npos) {
    if (flat.size() <= kSnippetWhole) return flat;
    size_t end = kSnippetWhole;
    while (end > 0 && Continuation(flat[end])) --end;
    return flat.substr(0, end) + "...";
  }
  // Comparing first keeps the unsigned subtraction from wrapping: a match at 500 starts the window
  // at 380, one at 50 starts it at 0. The loops below then move both edges inward to character
  // borders, so the window can shrink but not grow.
  size_t start = match > kSnippetReach ? match - kSnippetReach : 0;
  size_t end = std::min(flat.size(), match + kSnippetReach);
  while (start < flat.size() && Continuation(flat[start])) ++start;
  while (end < flat.size() && end > start && Continuation(flat[end])) --end;
  std::string out;
  if (start > 0) out += "...";
  out += flat.substr(start, end - start);
  if (end < flat.size()) out += "...";
  return out;
}

Result<> SyncLinks(const base::Context& ctx, store::sqldb::Tx& tx, int64_t document_id, int64_t brain_id,
                   const std::vector<int64_t>& related_ids) {
  // Old rows go first, in both directions, so that a document left out of the new list loses the
  // link at its end too.
  if (auto r = tx.Exec(ctx, "DELETE FROM brain_document_links WHERE document_id = ? OR related_id = ?", document_id,
                       document_id);
      !r) {
    return Fail(Labeled("clear links", r.error()));
  }
  // Starting with the document's own ID drops a link to itself by the same test that drops
  // repeats.
  std::set<int64_t> seen = {document_id};
  for (int64_t related : related_ids) {
    if (!seen.insert(related).second) continue;
    // Each pair is written only when the other end is a document of the
    // same brain, so a link never leaves its brain.
    if (auto r = tx.Exec(ctx,
                         "INSERT IGNORE INTO brain_document_links (document_id, related_id) "
                         "SELECT ?, id FROM brain_documents WHERE id = ? AND brain_id = ?",
                         document_id, related, brain_id);
        !r) {
      return Fail(Labeled("link document", r.error()));
    }
    // The mirror row: for document 7 and related 9 the first insert writes (7, 9) and this one (9,
    // 7).
    if (auto r = tx.Exec(ctx,
                         "INSERT IGNORE INTO brain_document_links (document_id, related_id) "
                         "SELECT id, ? FROM brain_documents WHERE id = ? AND brain_id = ?",
                         document_id, related, brain_id);
        !r) {
      return Fail(Labeled("link document back", r.error()));
    }
  }
  return {};
}

Result<std::vector<model::BrainLink>> BrainSQLStore::Related(const base::Context& ctx, int64_t document_id) {
  return ListOf<model::BrainLink>(
      ctx, db_, "list related", "scan related",
      "SELECT r.id, r.title, r.category_id, c.name FROM brain_document_links l "
      "JOIN brain_documents r ON r.id = l.related_id JOIN brain_categories c ON c.id = r.category_id "
      "WHERE l.document_id = ? ORDER BY r.title",
      [](const store::sqldb::Row& row) -> Result<model::BrainLink> {
        model::BrainLink l;
        if (auto r = row.Scan(l.ID, l.Title, l.CategoryID, l.Category); !r) return Fail(r.error());
        return l;
      },
      document_id);
}

// Fetches the links of a whole category with one query instead of one per document. The documents
// must share a category, since the first one's CategoryID stands for all.
Result<> BrainSQLStore::AttachLinkCounts(const base::Context& ctx, std::vector<model::BrainDocument>& docs) {
  if (docs.empty()) return {};
  std::unordered_map<int64_t, model::BrainDocument*> by_id;
  for (auto& d : docs) {
    d.Related.clear();
    // The pointers stay valid because docs is not resized while the map is in use.
    by_id[d.ID] = &d;
  }
  auto rows = db_.Query(ctx,
                        "SELECT l.document_id, r.id, r.title, c.name FROM brain_document_links l "
                        "JOIN brain_documents d ON d.id = l.document_id "
                        "JOIN brain_documents r ON r.id = l.related_id JOIN brain_categories c ON c.id = r.category_id "
                        "WHERE d.category_id = ? ORDER BY r.title",
                        docs.front().CategoryID);
  if (!rows) return Fail(Labeled("list links", rows.error()));
  for (const store::sqldb::Row& row : *rows) {
    int64_t doc_id = 0;
    model::BrainLink l;
    if (auto r = row.Scan(doc_id, l.ID, l.Title, l.Category); !r) return Fail(Labeled("scan link", r.error()));
    // The query covers the category as it is now, so a row may belong to a document that is not in
    // docs; it is skipped.
    if (auto it = by_id.find(doc_id); it != by_id.end()) it->second->Related.push_back(std::move(l));
  }
  return {};
}

Result<std::vector<model::BrainHit>> BrainSQLStore::Search(const base::Context& ctx, int64_t workspace_id,
                                                           const std::vector<int64_t>& brain_ids,
                                                           const std::string& query, int limit) {
  std::vector<model::BrainHit> hits;
  if (brain_ids.empty() || base::TrimSpace(query).empty()) return hits;
  std::string term = BooleanTerm(query);
  // A query can hold text and still give no usable search term; that means no hits, not an error.
  if (term.empty()) return hits;
  if (limit < 1 || limit > kMaxHits) limit = kDefaultHits;
  // The brain IDs travel as one comma-separated parameter, so the statement is the same for any
  // number of them. The term is bound twice because WHERE cannot use the score alias. IDs of
  // brains in other workspaces simply match nothing.
  auto rows = db_.Query(ctx,
                        "SELECT d.id, d.brain_id, b.name, d.category_id, c.name, d.title, d.content, "
                        "MATCH (d.title, d.content) AGAINST (? IN BOOLEAN MODE) AS score "
                        "FROM brain_documents d JOIN brains b ON b.id = d.brain_id "
                        "JOIN brain_categories c ON c.id = d.category_id "
                        "WHERE b.workspace_id = ? AND FIND_IN_SET(d.brain_id, ?) "
                        "AND MATCH (d.title, d.content) AGAINST (? IN BOOLEAN MODE) "
                        "ORDER BY score DESC, d.title LIMIT ?",
                        term, workspace_id, IDList(brain_ids), term, limit);
  if (!rows) return Fail(Labeled("search documents", rows.error()));
  for (const store::sqldb::Row& row : *rows) {
    model::BrainHit h;
    // Content may be NULL, which is read as empty text and gives an empty snippet.
    std::optional<std::string> text;
    if (auto r = row.Scan(h.DocumentID, h.BrainID, h.Brain, h.CategoryID, h.Category, h.Title, text, h.Score); !r) {
      return Fail(Labeled("scan hit", r.error()));
    }
    // Takes the query as typed, not the boolean term. When the title alone matched, the snippet is
    // the start of the content.
    h.Snippet = Snippet(text.value_or(""), query);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace kuv::store::sqlstore
