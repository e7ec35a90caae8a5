#include "sqlguard/postgres/tree.h"

#include <pg_query.h>

namespace kuv::sqlguard::postgres {
namespace {

namespace pb = google::protobuf;

// Whether the message is a oneof and nothing else, as every pg_query::Node
// is: its one field set is told from the oneof at once, where a Node has
// some 250 fields to try.
bool IsOneof(const pb::Descriptor* d) {
  return d->oneof_decl_count() == 1 && d->oneof_decl(0)->field_count() == d->field_count();
}

bool IsPosition(const pb::FieldDescriptor* f) {
  return f->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32 && !f->is_repeated() &&
         (f->name() == "location" || f->name() == "stmt_location" || f->name() == "stmt_len");
}

void ZeroPositions(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  if (IsOneof(d)) {
    const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(m, d->oneof_decl(0));
    if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) ZeroPositions(*r->MutableMessage(&m, f));
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (IsPosition(f)) {
      r->SetInt32(&m, f, 0);
      continue;
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int j = 0; j < r->FieldSize(m, f); ++j) ZeroPositions(*r->MutableRepeatedMessage(&m, f, j));
    } else if (r->HasField(m, f)) {
      ZeroPositions(*r->MutableMessage(&m, f));
    }
  }
}

}  // namespace

base::Result<pg_query::ParseResult> Parse(std::string_view text) {
  std::string input(text);
  PgQueryProtobufParseResult raw = pg_query_parse_protobuf(input.c_str());
  pg_query::ParseResult tree;
  std::string problem;
  if (raw.error != nullptr) {
    problem = raw.error->message != nullptr ? raw.error->message : "syntax error";
  } else if (!tree.ParseFromArray(raw.parse_tree.data, static_cast<int>(raw.parse_tree.len))) {
    problem = "the parse tree could not be read";
  }
  pg_query_free_protobuf_parse_result(raw);
  if (!problem.empty()) return base::Fail(problem);
  return tree;
}

base::Result<std::string> Deparse(const pg_query::ParseResult& tree) {
  std::string bytes;
  if (!tree.SerializeToString(&bytes)) return base::Fail("the parse tree could not be written");
  PgQueryProtobuf pbuf{.len = bytes.size(), .data = bytes.data()};
  PgQueryDeparseResult raw = pg_query_deparse_protobuf(pbuf);
  std::string out;
  std::string problem;
  if (raw.error != nullptr) {
    problem = raw.error->message != nullptr ? raw.error->message : "deparse failed";
  } else if (raw.query != nullptr) {
    out = raw.query;
  }
  pg_query_free_deparse_result(raw);
  if (!problem.empty()) return base::Fail(problem);
  return out;
}

void Walk(const pb::Message& m, const std::function<void(const pb::Message&)>& visit) {
  WalkInto(m, [&](const pb::Message& inner) {
    visit(inner);
    return true;
  });
}

void WalkInto(const pb::Message& m, const std::function<bool(const pb::Message&)>& enter) {
  if (!enter(m)) return;
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  if (IsOneof(d)) {
    const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(m, d->oneof_decl(0));
    if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) WalkInto(r->GetMessage(m, f), enter);
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int j = 0; j < r->FieldSize(m, f); ++j) WalkInto(r->GetRepeatedMessage(m, f, j), enter);
    } else if (r->HasField(m, f)) {
      WalkInto(r->GetMessage(m, f), enter);
    }
  }
}

std::string Shape(pg_query::ParseResult& tree) {
  ZeroPositions(tree);
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  // Its messages have no required fields and the stream is a growing string: writing them cannot fail.
  tree.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

std::vector<std::string> Strings(const pb::RepeatedPtrField<pg_query::Node>& list) {
  std::vector<std::string> out;
  for (const pg_query::Node& n : list) {
    if (n.has_string()) out.push_back(n.string().sval());
  }
  return out;
}

pg_query::Node StringConst(std::string_view value) {
  pg_query::Node n;
  n.mutable_a_const()->mutable_sval()->set_sval(std::string(value));
  n.mutable_a_const()->set_location(-1);
  return n;
}

pg_query::Node ColumnRefOf(const std::vector<std::string>& parts) {
  pg_query::Node n;
  pg_query::ColumnRef* ref = n.mutable_column_ref();
  for (const std::string& p : parts) ref->add_fields()->mutable_string()->set_sval(p);
  ref->set_location(-1);
  return n;
}

}  // namespace kuv::sqlguard::postgres
