#include "cmd/kuv/schema.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/kuv/flags.h"
#include "schemasync/schemasync.h"

namespace kuv::cmd::kuv {

namespace {
constexpr const char* kFolder = "schema";
}  // namespace

base::Result<> RunSchema(const base::Context& ctx, const std::string& dsn, const std::vector<std::string>& args,
                         CommandIO io) {
  bool dump_sql = false, update = false, allow_destructive = false, pull = false;
  FlagSet flags("schema");
  flags.Bool(&dump_sql, "dump-sql", "print the SQL and change nothing");
  flags.Bool(&update, "update", "run the SQL against the database");
  flags.Bool(&allow_destructive, "allow-destructive", "permit statements that lose data");
  flags.Bool(&pull, "pull", "rewrite schema/ from the database, instead of the database from schema/");
  if (auto r = flags.Parse(args, io.err); !r) return r;

  if (pull) {
    if (auto r = schemasync::Dump(ctx, dsn, kFolder); !r) return r;
    io.out << "schema: schema/ now describes this database.\n";
    return {};
  }
  auto plan = schemasync::Compute(ctx, dsn, kFolder);
  if (!plan) return base::Fail(plan.error());
  if (plan->Statements.empty()) {
    io.out << "-- The database already matches the declared schema. Nothing to do.\n";
    return {};
  }
  auto print = [&] {
    for (const auto& s : plan->Statements) io.out << s << "\n";
  };
  if (!update) {
    print();
    if (!plan->Destructive.empty()) {
      io.err << fmt::format("\n-- {} of these DESTROY DATA. --update will refuse them without --allow-destructive.\n",
                            plan->Destructive.size());
    }
    return {};
  }
  if (dump_sql) {
    print();
    io.out << "\n";
  }
  if (auto r = schemasync::Apply(ctx, dsn, allow_destructive, *plan); !r) return r;
  io.out << fmt::format("schema: applied {} statement(s). The database is what you declared.\n",
                        plan->Statements.size());
  return {};
}

}  // namespace kuv::cmd::kuv
