#include "queue/subject.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace kuv::queue {

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  if (pattern == subject) return true;
  // Empty words are kept: "a..b" has three words, the middle one empty.
  std::vector<std::string> p = base::Split(pattern, ".");
  std::vector<std::string> s = base::Split(subject, ".");
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return i == p.size() - 1 && i < s.size();
    if (i >= s.size()) return false;
    if (p[i] == "*") continue;
    if (p[i] != s[i]) return false;
  }
  return s.size() == p.size();
}

}  // namespace kuv::queue
