// The version history of an app: its folder is also a Git repository whose
// commits are the app's versions (the first when it is made, one per
// publication and per return to an earlier version), published versions
// carrying an annotated tag "published-<n>". The history holds the source
// only: an ignore file keeps out the builds, the app's data and .kuv/.
// It is kept with libgit2, never the git program, so no hook, filter or
// configured command of the app's own .git ever runs.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "workshop/recipe.h"

namespace kuv::workshop {

// The address every commit and tag of an app is signed with.
inline constexpr const char* kHistoryEmail = "kuv@localhost";

struct Publication {
  base::Time At;
  std::string By;
  std::string Words;
};

// Starts the history of a folder that has none: the ignore file, then the
// whole source as the first version. False when there was one already.
base::Result<bool> StartHistory(const std::string& root, const Recipe& server, const Recipe& screens,
                                std::string_view author, std::string_view message);
// The last version's 40-character hash.
base::Result<std::string> Head(const std::string& root);
// Keeps the present source as a new version; with nothing changed, the last
// version's hash and no commit.
base::Result<std::string> Record(const std::string& root, std::string_view message, std::string_view author);
// As Record, but always a new version.
base::Result<std::string> RecordPublished(const std::string& root, std::string_view message, std::string_view author);
// Whether the present source is exactly that version.
base::Result<bool> Unchanged(const std::string& root, std::string_view hash);
// Puts the source of the version back (recording nothing).
base::Result<> Restore(const std::string& root, std::string_view hash);
// Writes every file of the version below `folder`.
base::Result<> WriteVersion(const std::string& root, std::string_view hash, const std::string& folder);
// The highest migration number in the version's server/migrations.
base::Result<int> SchemaOf(const std::string& root, std::string_view hash);
base::Result<> TagPublished(const std::string& root, std::string_view hash, int n, std::string_view author,
                            std::string_view words);
base::Result<> UntagPublished(const std::string& root, int n);
base::Result<std::map<int, Publication>> Publications(const std::string& root);

}  // namespace kuv::workshop
