/*
 * Compares the live database with the declared schema folder and brings one in line with the
 * other. Flags are parsed into a SchemaArgs first. A pull rewrites the folder from the database
 * and ends there. Otherwise a plan of statements is computed, which is only printed unless an
 * update is asked for, and then applied.
 */
#include "cmd/kuv/schema.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/kuv/flags.h"
#include "schemasync/schemasync.h"

namespace kuv::cmd::kuv {

namespace {
constexpr const char* kFolder = "schema";

struct SchemaArgs {
  bool dump_sql = false, update = false, allow_destructive = false, pull = false;
};

// The set keeps pointers into `a`, which must therefore outlive it.
FlagSet SchemaFlags(SchemaArgs& a) {
  FlagSet flags("schema");
  flags.Bool(&a.dump_sql, "dump-sql", "print the SQL and change nothing");
  flags.Bool(&a.update, "update", "run the SQL against the database");
  flags.Bool(&a.allow_destructive, "allow-destructive", "permit statements that lose data");
  flags.Bool(&a.pull, "pull", "rewrite schema/ from the database, instead of the database from schema/");
  return flags;
}
}  // namespace

void PrintSchemaFlags(std::ostream& out) {
  SchemaArgs a;
  SchemaFlags(a).PrintUsage(out);
}

base::Result<> RunSchema(const base::Context& ctx, const std::string& dsn, const std::vector<std::string>& args,
                         CommandIO io) {
  SchemaArgs a;
  FlagSet flags = SchemaFlags(a);
  if (auto r = flags.Parse(args, io.err); !r) return r;
  // Copied only after Parse has filled `a`; any earlier and these would all be false.
  const auto [dump_sql, update, allow_destructive, pull] = a;

  // A pull wins over the other flags, which are then ignored.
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
  // Printing is the default, so --dump-sql makes a difference only together with --update.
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
