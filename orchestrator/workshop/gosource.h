// What the source rules and the kind generator need to know of one Go file,
// read by a lexer of Go's own tokens (with its automatic semicolons, raw
// strings, runes and comments) and a scanner over them. It does not judge
// whether the file is valid Go: that is gofmt's verdict. On text that is not
// Go it gives whatever facts it can and never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv::workshop {

enum class GoToken { kIdent, kKeyword, kNumber, kRune, kString, kOperator, kSemicolon, kEnd };

struct GoLexeme {
  GoToken Kind = GoToken::kEnd;
  std::string Text;  // an inserted semicolon has the text "\n"
  int Line = 0;
};

// The tokens of the source, ending with one kEnd.
std::vector<GoLexeme> LexGo(std::string_view src);

struct GoImport {
  std::string Alias;  // empty when the import has no name of its own
  int AliasLine = 0;
  std::string Path;      // as written, quotes included
  std::string Unquoted;  // the import path itself
  int Line = 0;          // of the path
};

struct GoSelector {
  std::string X;  // the identifier before the dot; empty when X is not a plain identifier
  std::string Name;
  int Line = 0;  // of the start of X
};

struct GoCall {
  std::string Name;      // F or X.F for calls of plain identifiers; empty otherwise
  std::string FirstArg;  // the first argument when it is a plain identifier
  int Line = 0;          // of the start of the called expression
};

struct GoDecl {
  std::string Kind;  // "func", "method", "type", "var", "const"
  std::string Name;
  int Line = 0;          // of the name
  int KeywordLine = 0;   // of func, type, var or const
  bool Generic = false;  // a function or type with type parameters
};

struct GoFacts {
  std::string Package;
  int PackageLine = 0;
  std::vector<GoImport> Imports;
  std::vector<GoDecl> Decls;
  // Names of the parameters of functions and function literals written as
  // "*http.Request" and "http.ResponseWriter", for the whole file.
  std::vector<std::string> RequestNames;
  std::vector<std::string> WriterNames;
  std::vector<GoSelector> Selectors;
  std::vector<int> GoStatements;
  std::vector<GoCall> Calls;
  // Selectors, calls and go statements in the order a walk of the syntax
  // tree meets them (a call before the selector it calls).
  enum class Node { kSelector, kCall, kGo };
  struct Visit {
    Node Kind;
    size_t Index;  // into Selectors, Calls or GoStatements
  };
  std::vector<Visit> Walk;
};

GoFacts ScanGo(std::string_view src);

}  // namespace kuv::workshop
