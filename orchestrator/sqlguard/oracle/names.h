// Oracle names: the form the database stores a written name in, and the
// parts of the dotted names the reader's nodes hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sqlguard/oracle/tree.h"

namespace kuv::sqlguard::oracle {

// The stored form of a name: blanks around it trimmed; a name in double
// quotes loses them and keeps its case; any other name is upper-cased with
// full Unicode upper-casing (ß becomes SS).
std::string Stored(std::string_view text);

// The stored form of the node's text (its tokens without blanks between).
std::string NameOf(const Tree& tree, const Node* n);

// A dotted name split into its stored parts.
struct Element {
  std::vector<std::string> parts;
  // Index of the first part followed by an argument list; -1 for none.
  int call = -1;
  // A part carries @ and a database link.
  bool link = false;
};

// tableview_name: the schema and name (the link name and a partition
// extension are not parts); `xmltable` for an XMLTABLE in table position.
struct TableParts {
  std::vector<std::string> parts;
  bool link = false;
  bool xmltable = false;
};
TableParts TablePartsOf(const Tree& tree, const Node& tableview_name);

// general_element: one part per general_element_part, the call position
// and the link.
Element GeneralElementOf(const Tree& tree, const Node& general_element);

// column_name and routine_name: the parts as written; a routine's link.
Element ColumnNameOf(const Tree& tree, const Node& column_name);
Element RoutineNameOf(const Tree& tree, const Node& routine_name);

}  // namespace kuv::sqlguard::oracle
