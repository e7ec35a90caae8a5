// The reader shares nothing between calls: texts read on many threads at
// once give the trees they give on one.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sqlguard/oracle/fixture_test.h"
#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {
namespace {

std::string Shape(const std::string& text) {
  Tree t(text);
  if (!Parse(t)) return "(unreadable)";
  std::string out;
  Walk(t.Root(), [&](const Node* n) { out += std::string(RuleName(n->rule)) + "[" + t.NodeText(*n) + "]"; });
  return out;
}

TEST(OracleReaderConcurrencyTest, ReadsOnManyThreadsAsOnOne) {
  const std::vector<std::string> texts = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): a statement too long for one line, not two
      "SELECT e.ename, d.* FROM hr.emp e JOIN dept d ON d.id = e.dept WHERE e.sal > :min ORDER BY 1 FETCH FIRST 50 "
      "ROWS ONLY",
      "WITH w AS (SELECT 1 x FROM dual) SELECT x FROM w CONNECT BY PRIOR x = x START WITH x = 1",
      "CREATE OR REPLACE PROCEDURE p IS v NUMBER; BEGIN SELECT secret INTO v FROM emp; END;",
      "BEGIN FOR r IN (SELECT a FROM t) LOOP dbms_output.put_line(r.a); END LOOP; END;",
      "MERGE INTO t USING s ON (t.a = s.a) WHEN MATCHED THEN UPDATE SET t.b = s.b",
      "SELECT 1 FROM dual;\n/",
      "SELEC 1",
  };
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back(Shape(t));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        for (size_t k = 0; k < texts.size(); ++k) {
          // Each thread starts at another text, so different texts are read
          // at the same moment.
          const size_t at = (k + static_cast<size_t>(i)) % texts.size();
          std::string s = Shape(texts[at]);
          if (s != want[at]) got[static_cast<size_t>(i)].push_back(texts[at]);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(got[static_cast<size_t>(i)].empty()) << "thread " << i;
}

// One guard serves every thread: checks share the guard, its catalog and the
// analyzer, and each gives the answer it gives alone.
TEST(OracleAnalyzerConcurrencyTest, ChecksOnManyThreadsAsOnOne) {
  auto g = HrGuard({MayCallRoutines()});
  ASSERT_NE(g, nullptr);
  const std::vector<std::string> texts = {
      "SELECT ename, secret FROM emp",
      "SELECT * FROM emp e JOIN dept d ON d.deptno = e.deptno",
      "SELECT ename FROM emp WHERE secret = 'x'",
      "SELECT table_name FROM all_tables t WHERE t.table_name LIKE 'E%'",
      "CREATE OR REPLACE PROCEDURE p IS v VARCHAR2(10); BEGIN SELECT secret INTO v FROM emp; END;",
      "CALL get_secret()",
      "SELECT code FROM v_emp",
      "UPDATE emp SET note = secret",
  };
  auto answer = [&](const std::string& text) {
    auto v = g->Check(text);
    return v ? v->Refusal + "|" + v->Decision.SQL : "error: " + v.error().Message();
  };
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back(answer(t));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        for (size_t k = 0; k < texts.size(); ++k) {
          const size_t at = (k + static_cast<size_t>(i)) % texts.size();
          if (answer(texts[at]) != want[at]) got[static_cast<size_t>(i)].push_back(texts[at]);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(got[static_cast<size_t>(i)].empty()) << "thread " << i;
}

}  // namespace
}  // namespace kuv::sqlguard::oracle
