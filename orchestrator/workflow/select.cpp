/*
 * Picks one workflow for a subject by filtering and ranking. Each candidate's rules are reduced to
 * a score, or to nothing when a match type has no fitting rule. The scored candidates are sorted
 * and the first is returned as a copy; no state is kept between calls.
 */
#include "workflow/select.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

namespace kuv::workflow {

namespace {

// A decimal id above or below zero that is in `ids`; "0" and anything not
// a whole number name nothing.
bool MatchID(std::string_view value, const std::vector<int64_t>& ids) {
  int64_t id = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, id);
  // Rejects overflow, and trailing text such as "12a", where parsing stops before the end.
  if (ec != std::errc() || ptr != end || id == 0) return false;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool Matches(const model::WorkflowAssignment& rule, const Subject& who) {
  if (rule.MatchType == "group") return MatchID(rule.MatchValue, who.GroupIDs);
  if (rule.MatchType == "role") return MatchID(rule.MatchValue, who.RoleIDs);
  if (rule.MatchType == "user") return MatchID(rule.MatchValue, {who.UserID});
  if (rule.MatchType == "channel") return rule.MatchValue == who.Channel;
  // An unknown match type fits nobody, so a rule of that type excludes its candidate.
  return false;
}

struct Score {
  int64_t Priority = 0;
  int64_t Specificity = 0;
};

std::optional<Score> Scored(const std::vector<model::WorkflowAssignment>& rules, const Subject& who) {
  // A candidate without rules is not chosen for anyone.
  if (rules.empty()) return std::nullopt;
  struct TypeBest {
    bool Matched = false;
    int64_t Priority = 0;
  };
  std::map<std::string, TypeBest> types;
  for (const auto& rule : rules) {
    // The entry is made even when the rule doesn't match, so a type with no match is still seen,
    // and rejects the candidate, below.
    TypeBest& best = types[rule.MatchType];
    if (!Matches(rule, who)) continue;
    if (!best.Matched || rule.Priority > best.Priority) best = {true, rule.Priority};
  }
  Score s{0, static_cast<int64_t>(types.size())};
  for (const auto& [type, best] : types) {
    if (!best.Matched) return std::nullopt;
    // Matching group rules at 5 and 9 and a matching channel rule at 3 give priority 9 and
    // specificity 2.
    s.Priority = std::max(s.Priority, best.Priority);
  }
  return s;
}

}  // namespace

std::optional<model::WorkflowCandidate> Select(const std::vector<model::WorkflowCandidate>& candidates,
                                               const Subject& who) {
  struct Kept {
    const model::WorkflowCandidate* Candidate;
    Score Rank;
  };
  std::vector<Kept> kept;
  for (const auto& c : candidates) {
    if (auto s = Scored(c.Assignments, who)) kept.push_back({&c, *s});
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.Rank.Priority != b.Rank.Priority) return a.Rank.Priority > b.Rank.Priority;
    if (a.Rank.Specificity != b.Rank.Specificity) return a.Rank.Specificity > b.Rank.Specificity;
    return a.Candidate->WorkflowID < b.Candidate->WorkflowID;
  });
  return *kept.front().Candidate;
}

}  // namespace kuv::workflow
