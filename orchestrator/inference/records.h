// The records of an inference machine's `/node` control API. They are read
// leniently (an absent key leaves the zero value, unknown keys are ignored)
// and written back by the server's own machine endpoints with the keys that
// are empty, zero or false left out where the wire format says so. Records
// the server only passes on (the machine's info, a settings form, search
// hits, a described repository) stay JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace kuv::inference {

struct Facts {
  std::string Architecture;
  uint64_t Parameters = 0;
  int64_t ContextLength = 0;
  std::string License;
  std::string PublishedFormat;
  int64_t Files = 0;
  int64_t SizeBytes = 0;
};

// One model on a machine.
struct Model {
  std::string UID;
  std::string Repo;
  std::string Revision;
  std::string Name;
  std::string Handle;  // the name under which the machine's chat API serves it
  std::string Kind;
  inference::Facts Facts;
  std::map<std::string, std::string> Settings;
  bool Resident = false;
  std::string Residency;
  std::string AddedAt;  // RFC 3339, as the machine wrote it
  std::string LoadError;
};

// One download on a machine.
struct Pull {
  std::string ID;
  std::string Repo;
  std::string Revision;
  std::string State;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  std::string Error;
  std::string ModelUID;
  std::string StartedAt;
  std::string UpdatedAt;

  // "ready", "failed" and "cancelled" (exactly) are final.
  bool Finished() const { return State == "ready" || State == "failed" || State == "cancelled"; }
};

// The answer of a model's deletion.
struct Removed {
  std::string UID;
  std::string Name;
  int64_t FreedBytes = 0;
};

// Readers throw nlohmann's exceptions on a value of the wrong type.
void from_json(const base::Json& j, Facts& f);
void from_json(const base::Json& j, Model& m);
void from_json(const base::Json& j, Pull& p);
void from_json(const base::Json& j, Removed& r);
void to_json(base::Json& j, const Facts& f);
void to_json(base::Json& j, const Model& m);
void to_json(base::Json& j, const Pull& p);
void to_json(base::Json& j, const Removed& r);

}  // namespace kuv::inference
