// One app folder opened as the agent's one door to the app's source: it
// lists, reads, writes, edits and deletes single files, refuses every path
// that is not the app's own (what the build makes, what the server keeps,
// what leads out of the folder), holds each change to the app's source rules
// before it lands, and keeps migrations that have run on the app's records
// from changing. It also keeps the record of those migrations.
//
// Layout of an app folder, relative to its root: server/ (its migrations in
// server/migrations, NNNN_name.sql), web/, CONTRACT.md, AGENTS.md and
// README.md (the server's texts), .gitignore and .git/ (the version
// history), data/ (the app's own files at run time) and .kuv/ (the server's:
// recipes, applied.json, builds and runner files).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workshop/recipe.h"
#include "workshop/refused.h"
#include "workshop/rules.h"

namespace kuv::workshop {

// The most a source file that is read or written may hold.
inline constexpr size_t kMaxSourceBytes = 524288;
// The most files one listing gives.
inline constexpr size_t kMaxListed = 3000;

// SHA-256 of the bytes, its first 8 bytes as 16 lower-case hex digits.
std::string Hash(std::string_view bytes);

// The server-owned paths of an app, in order: CONTRACT.md, AGENTS.md,
// .gitignore, the base migration, then each part's protected entries under
// its folder. An entry ending in "/" protects the folder below it.
std::vector<std::string> ProtectedList(const Recipe& server, const Recipe& screens);

// The decimal number before the first "_" of a name ending in ".sql" (the
// whole stem without one); 0 otherwise.
int MigrationNumber(std::string_view name);

struct Listing {
  std::vector<std::string> Paths;
  bool Truncated = false;
};
struct ReadFile {
  std::string Content;
  std::string Hash;
};
struct Written {
  bool Created = false;
  std::string Hash;
};
struct Edited {
  int Count = 0;
  std::string Hash;
};

class Project {
 public:
  // Reads the app's recipes; `go` is what the source rules ask of Go.
  static base::Result<Project> Open(const std::string& root, GoView go = {});

  const std::string& Root() const { return root_; }
  const Recipe& Server() const { return server_; }
  const Recipe& Screens() const { return screens_; }

  base::Result<Listing> Files(std::string_view path) const;
  base::Result<ReadFile> Read(std::string_view path) const;
  base::Result<Written> Write(std::string_view path, std::string_view content, std::string_view expect_hash) const;
  base::Result<Edited> Edit(std::string_view path, std::string_view find, std::string_view replace, bool all,
                            std::string_view expect_hash) const;
  base::Result<> Delete(std::string_view path) const;

 private:
  struct Resolved {
    std::string Abs;
    std::string Rel;
  };
  base::Result<Resolved> Resolve(std::string_view path, bool changing) const;
  base::Result<> MayChange(const std::string& rel, const std::string* content) const;
  base::Result<> Store(const std::string& rel, std::string_view content) const;

  std::string root_;
  std::set<std::string> hidden_;
  std::vector<std::string> protected_;
  Recipe server_;
  Recipe screens_;
  GoView go_;
};

// The migrations that have run on the app's records: file name to the Hash
// of its content when noted. A missing record is empty.
base::Result<std::map<std::string, std::string>> ReadApplied(const std::string& root);
// Notes every .sql file of `migrations` (the folder the app's server ran
// from) as run, keeping entries of files that are gone. A missing folder
// notes nothing.
base::Result<> NoteApplied(const std::string& root, const std::string& migrations);
// Takes the record of an older layout's published copy (.kuv/live) as the
// app's own, then removes that copy.
base::Result<> LeavePublished(const std::string& root);
// The structure the source expects: the highest migration number in
// server/migrations.
base::Result<int> BuildSchema(const std::string& root);
// The structure the records have: the highest number among the applied.
base::Result<int> RecordsSchema(const std::string& root);

}  // namespace kuv::workshop
