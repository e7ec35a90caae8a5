// PostgreSQL's raw parse tree, read with libpg_query and held as protobuf
// messages: parsing, deparsing a (changed) tree back into SQL, a generic
// walk over every message of a tree, and the small builders and readers
// the analyzer needs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pg_query.pb.h>

#include "base/error.h"

namespace kuv::sqlguard::postgres {

// The text's statements; the parser's message when it does not parse.
base::Result<pg_query::ParseResult> Parse(std::string_view text);
// The tree back as SQL, in the deparser's normal form.
base::Result<std::string> Deparse(const pg_query::ParseResult& tree);

// Calls `visit` on `m` and then on every message inside it, depth first.
void Walk(const google::protobuf::Message& m, const std::function<void(const google::protobuf::Message&)>& visit);
// The same, passing over the inside of a message for which `enter` says no.
void WalkInto(const google::protobuf::Message& m, const std::function<bool(const google::protobuf::Message&)>& enter);

// The tree serialized with every source position zeroed (in the tree
// itself, which is done with them): two trees that mean the same statement
// give the same text.
std::string Shape(pg_query::ParseResult& tree);

// `m` as a message of type T, or nullptr: told by its descriptor, with no
// dynamic_cast.
template <typename T>
const T* AsMessage(const google::protobuf::Message& m) {
  return m.GetDescriptor() == T::descriptor() ? static_cast<const T*>(&m) : nullptr;
}

// The string parts of a name list (function names, qualified names).
std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<pg_query::Node>& list);

// A string constant.
pg_query::Node StringConst(std::string_view value);
// A column reference of these name parts.
pg_query::Node ColumnRefOf(const std::vector<std::string>& parts);

}  // namespace kuv::sqlguard::postgres
