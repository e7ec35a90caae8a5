// Screening of a statement before any connection is opened: one statement
// per call, its leading word against the tool's access level, and what a
// CREATE, ALTER or DROP makes against the rights the tool unlocks. A lexical
// pass and no database; T-SQL, which needs no ';' between statements and may
// start a write with WITH, is read with the T-SQL reader instead. A refusal
// is a sentence for the model.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasource/query/settings.h"

namespace kuv::datasource::query {

// Allowed, or not with the sentence that says why.
struct Screened {
  bool Allowed = true;
  std::string Refusal;
};

// The whole screen: one statement, then the access level, then the object
// made.
Screened Permitted(std::string_view statement, const Settings& s);
Screened OneStatement(std::string_view statement, const Settings& s);
Screened Check(std::string_view access, std::string_view statement, const std::set<std::string>& unlocked);
Screened ObjectAllowed(std::string_view statement, const Settings& s);

// The upper-cased verbs of the capabilities the tool unlocks.
std::set<std::string> Unlocked(const Settings& s);
// A CREATE, ALTER or DROP of something a capability of the driver governs
// (a routine, a trigger): stored code changed.
bool MakesStoredCode(std::string_view statement, const Settings& s);
// The leading word is a reading one.
bool IsReadOnly(std::string_view statement);
// The statement only reads: for T-SQL that the reader can read, exactly one
// SELECT without INTO (WITH ... DELETE writes); else by its leading word.
bool IsRead(std::string_view statement, const Settings& s);
// The leading word is an unlocked verb (CALL, EXEC...).
bool CallsRoutine(std::string_view statement, const Settings& s);

// The text from its first character that is neither white space nor inside
// a leading comment.
std::string StripLeading(std::string_view text);
// The upper-cased first word: up to white space, "(" or ";".
std::string LeadingWord(std::string_view text);
// The statement's bare words, upper-cased, outside quotes and comments
// (the inside of executable comments counts as code); false when a quote or
// comment is not closed. The driver's key adds its own quotes (PostgreSQL's
// dollar quotes) to the common ones.
std::pair<std::vector<std::string>, bool> BareWords(std::string_view text, std::string_view driver = {});
bool HasMultipleStatements(std::string_view text, std::string_view driver = {});

}  // namespace kuv::datasource::query
