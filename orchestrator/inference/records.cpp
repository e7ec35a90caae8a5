#include "inference/records.h"

namespace kuv::inference {

namespace {

// Reads `key` into `out` when present and not null.
template <typename T>
void Take(const base::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void from_json(const base::Json& j, Facts& f) {
  Take(j, "architecture", f.Architecture);
  Take(j, "parameters", f.Parameters);
  Take(j, "context_length", f.ContextLength);
  Take(j, "license", f.License);
  Take(j, "published_format", f.PublishedFormat);
  Take(j, "files", f.Files);
  Take(j, "size_bytes", f.SizeBytes);
}

void to_json(base::Json& j, const Facts& f) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "architecture", f.Architecture);
  base::PutOmitEmpty(j, "parameters", f.Parameters);
  base::PutOmitEmpty(j, "context_length", f.ContextLength);
  base::PutOmitEmpty(j, "license", f.License);
  base::PutOmitEmpty(j, "published_format", f.PublishedFormat);
  j["files"] = f.Files;
  j["size_bytes"] = f.SizeBytes;
}

void from_json(const base::Json& j, Model& m) {
  Take(j, "uid", m.UID);
  Take(j, "repo", m.Repo);
  Take(j, "revision", m.Revision);
  Take(j, "name", m.Name);
  Take(j, "handle", m.Handle);
  Take(j, "kind", m.Kind);
  Take(j, "facts", m.Facts);
  Take(j, "settings", m.Settings);
  Take(j, "resident", m.Resident);
  Take(j, "residency", m.Residency);
  Take(j, "added_at", m.AddedAt);
  Take(j, "load_error", m.LoadError);
}

void to_json(base::Json& j, const Model& m) {
  j = base::Json{
      {"uid", m.UID},           {"repo", m.Repo},           {"revision", m.Revision}, {"name", m.Name},
      {"handle", m.Handle},     {"kind", m.Kind},           {"facts", m.Facts},       {"settings", m.Settings},
      {"resident", m.Resident}, {"residency", m.Residency}, {"added_at", m.AddedAt}};
  if (m.Settings.empty()) j["settings"] = base::Json::object();
  base::PutOmitEmpty(j, "load_error", m.LoadError);
}

void from_json(const base::Json& j, Pull& p) {
  Take(j, "id", p.ID);
  Take(j, "repo", p.Repo);
  Take(j, "revision", p.Revision);
  Take(j, "state", p.State);
  Take(j, "bytes_done", p.BytesDone);
  Take(j, "bytes_total", p.BytesTotal);
  Take(j, "files_done", p.FilesDone);
  Take(j, "files_total", p.FilesTotal);
  Take(j, "error", p.Error);
  Take(j, "model_uid", p.ModelUID);
  Take(j, "started_at", p.StartedAt);
  Take(j, "updated_at", p.UpdatedAt);
}

void to_json(base::Json& j, const Pull& p) {
  j = base::Json{{"id", p.ID},
                 {"repo", p.Repo},
                 {"revision", p.Revision},
                 {"state", p.State},
                 {"bytes_done", p.BytesDone},
                 {"bytes_total", p.BytesTotal},
                 {"files_done", p.FilesDone},
                 {"files_total", p.FilesTotal}};
  base::PutOmitEmpty(j, "error", p.Error);
  base::PutOmitEmpty(j, "model_uid", p.ModelUID);
  j["started_at"] = p.StartedAt;
  j["updated_at"] = p.UpdatedAt;
}

void from_json(const base::Json& j, Removed& r) {
  Take(j, "uid", r.UID);
  Take(j, "name", r.Name);
  Take(j, "freed_bytes", r.FreedBytes);
}

void to_json(base::Json& j, const Removed& r) {
  j = base::Json{{"uid", r.UID}, {"name", r.Name}, {"freed_bytes", r.FreedBytes}};
}

}  // namespace kuv::inference
