// Turns a statement tree back into SQL text: keywords in upper case, names
// in backquotes, strings in single quotes. Compound operands are always put
// in parentheses, so the text reads back into the same tree shape whatever
// the operators' precedence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sqlguard/mysql/ast.h"
#include "sqlguard/mysql/lexer.h"

namespace kuv::sqlguard::mysql {

// One value or name of the tree as the restorer wrote it: the token the
// text must read back as at that place, so that a check can prove that the
// text says what the tree says without reading the text into a tree again.
struct Written {
  // Where it starts and ends in the text.
  size_t Pos = 0;
  size_t End = 0;
  Tok Type = Tok::kEnd;
  std::string_view Value;
  // A string's introducer written right before it (Pos is the
  // introducer's), and the literal, for the sentences.
  std::string_view Introducer;
  const mysql::Literal* Item = nullptr;
  // A function's name: it must be one the statement as sent names.
  bool Function = false;
};

// What the restorer wrote besides the text: every value and name of the
// tree, in the order of the text, and the statement ends (";") it wrote.
struct Writing {
  std::vector<Written> Values;
  size_t Semicolons = 0;
};

// A tree that could not have come from the parser: a fault of ours, never
// a reason to refuse the statement quietly.
extern const base::Error ErrBrokenTree;

// The text of the tree; with `writing`, what it wrote is noted there too.
// An error of a form the restorer does not write, or ErrBrokenTree.
base::Result<std::string> Restore(const Node& n, Writing* writing = nullptr);

// `name` with a backquote inside doubled.
std::string QuoteName(std::string_view name);
// 'value' with the server's backslash escapes.
std::string QuoteString(std::string_view value);

}  // namespace kuv::sqlguard::mysql
