/*
 * Converts the machine records to and from JSON, with one constexpr table per record serving both
 * directions. The `from_json` and `to_json` overloads at the end pass a record and its table to
 * `Read` or `Write`, which visit the rows in order. A `Model` contains `Facts`, so its conversion
 * comes back through the `Facts` overloads. A new key needs a member in the struct and a row in
 * the table.
 */
#include "inference/records.h"

#include <tuple>

namespace kuv::inference {

namespace {

// One key of a record and the member behind it. Reading takes the key when
// present and not null; writing leaves an `OmitEmpty` key out while its
// member is empty.
template <typename R, typename T>
struct Field {
  const char* Key;
  T R::*Member;
  bool OmitEmpty = false;
};
// Said outright for the compilers that deduce no arguments of an aggregate.
template <typename R, typename T>
Field(const char*, T R::*) -> Field<R, T>;
template <typename R, typename T>
Field(const char*, T R::*, bool) -> Field<R, T>;

constexpr bool kOmitEmpty = true;

template <typename R, typename... T>
void Read(const base::Json& j, R& r, const std::tuple<Field<R, T>...>& fields) {
  std::apply(
      [&](const auto&... f) {
        auto take = [&](const auto& one) {
          // An absent or null key leaves the member as it was, which is its default in a fresh
          // record. Without the null test, {"name":null} would throw, since null does not convert
          // to a string.
          auto it = j.find(one.Key);
          if (it != j.end() && !it->is_null()) it->get_to(r.*one.Member);
        };
        (take(f), ...);
      },
      fields);
}

template <typename R, typename... T>
void Write(base::Json& j, const R& r, const std::tuple<Field<R, T>...>& fields) {
  // Drops whatever `j` held and makes sure the result is an object even if every key is left out.
  j = base::Json::object();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& one) {
          if (one.OmitEmpty) {
            base::PutOmitEmpty(j, one.Key, r.*one.Member);
          } else {
            j[one.Key] = r.*one.Member;
          }
        };
        (put(f), ...);
      },
      fields);
}

// Row order is the order in which keys are written. The last two rows lack the flag, so empty
// facts still give {"files":0,"size_bytes":0}.
constexpr std::tuple kFacts{
    Field{"architecture", &Facts::Architecture, kOmitEmpty},
    Field{"parameters", &Facts::Parameters, kOmitEmpty},
    Field{"context_length", &Facts::ContextLength, kOmitEmpty},
    Field{"license", &Facts::License, kOmitEmpty},
    Field{"published_format", &Facts::PublishedFormat, kOmitEmpty},
    Field{"files", &Facts::Files},
    Field{"size_bytes", &Facts::SizeBytes},
};

// Only "load_error" disappears when empty; an empty "residency" or a false "resident" is still
// written.
constexpr std::tuple kModel{
    Field{"uid", &Model::UID},           Field{"repo", &Model::Repo},
    Field{"revision", &Model::Revision}, Field{"name", &Model::Name},
    Field{"handle", &Model::Handle},     Field{"kind", &Model::Kind},
    Field{"facts", &Model::Facts},       Field{"settings", &Model::Settings},  // an empty map is written as {}
    Field{"resident", &Model::Resident}, Field{"residency", &Model::Residency},
    Field{"added_at", &Model::AddedAt},  Field{"load_error", &Model::LoadError, kOmitEmpty},
};

// The counters are written even at 0; only "error" and "model_uid" are left out when empty.
constexpr std::tuple kPull{
    Field{"id", &Pull::ID},
    Field{"repo", &Pull::Repo},
    Field{"revision", &Pull::Revision},
    Field{"state", &Pull::State},
    Field{"bytes_done", &Pull::BytesDone},
    Field{"bytes_total", &Pull::BytesTotal},
    Field{"files_done", &Pull::FilesDone},
    Field{"files_total", &Pull::FilesTotal},
    Field{"error", &Pull::Error, kOmitEmpty},
    Field{"model_uid", &Pull::ModelUID, kOmitEmpty},
    Field{"started_at", &Pull::StartedAt},
    Field{"updated_at", &Pull::UpdatedAt},
};

constexpr std::tuple kRemoved{
    Field{"uid", &Removed::UID},
    Field{"name", &Removed::Name},
    Field{"freed_bytes", &Removed::FreedBytes},
};

}  // namespace

// These overloads must stay in the namespace of the records, where the JSON library finds them by
// argument-dependent lookup.
void from_json(const base::Json& j, Facts& f) { Read(j, f, kFacts); }
void from_json(const base::Json& j, Model& m) { Read(j, m, kModel); }
void from_json(const base::Json& j, Pull& p) { Read(j, p, kPull); }
void from_json(const base::Json& j, Removed& r) { Read(j, r, kRemoved); }

void to_json(base::Json& j, const Facts& f) { Write(j, f, kFacts); }
void to_json(base::Json& j, const Model& m) { Write(j, m, kModel); }
void to_json(base::Json& j, const Pull& p) { Write(j, p, kPull); }
void to_json(base::Json& j, const Removed& r) { Write(j, r, kRemoved); }

}  // namespace kuv::inference
