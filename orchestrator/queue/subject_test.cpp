#include "queue/subject.h"

#include <gtest/gtest.h>

namespace kuv::queue {
namespace {

TEST(SubjectMatches, Table) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  };
  const Case cases[] = {
      // The worker pattern of the default capability.
      {"jobs.default.>", "jobs.default.agent.run", true},
      {"jobs.default.>", "jobs.default.model.pull", true},
      {"jobs.default.>", "jobs.default", false},
      {"jobs.default.>", "jobs.default.", true},  // one empty word is still a word
      {"jobs.default.>", "jobs.gpu.agent.run", false},
      // "*" is exactly one word, an empty one included.
      {"reports.*.done", "reports.fleet.done", true},
      {"reports.*.done", "reports..done", true},
      {"reports.*.done", "reports.fleet.x.done", false},
      {"reports.*.done", "reports.fleet.done.x", false},
      {"reports.*", "reports", false},
      {"*", "", true},
      // ">" anywhere but last never matches, except the pattern's own text.
      {"ops.>.cancel", "ops.fleet.cancel", false},
      {"ops.>.cancel", "ops.>.cancel", true},
      {">", "a", true},
      {">", "a.b.c", true},
      // Plain words compare byte for byte, and lengths must agree.
      {"reports.fleet", "reports.fleet", true},
      {"reports.fleet", "reports.Fleet", false},
      {"reports.fleet", "reports.fleet.x", false},
      {"reports.fleet.x", "reports.fleet", false},
      {"ops.fleet.cancel", "ops.fleet.cancel", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectMatches(c.pattern, c.subject), c.want) << "pattern " << c.pattern << " subject " << c.subject;
  }
}

}  // namespace
}  // namespace kuv::queue
