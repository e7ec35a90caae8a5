#include "sqlguard/postgres/analyzer.h"

#include <gtest/gtest.h>

TEST(PostgresAnalyzer, Builds) { kuv::sqlguard::postgres::Register(); }
