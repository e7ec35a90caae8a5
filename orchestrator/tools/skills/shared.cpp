#include "tools/skills/shared.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/jsonenc.h"
#include "base/text.h"
#include "model/unicode.h"
#include "skillpkg/skillpkg.h"

namespace kuv::tools::skills {

base::Json Arguments(std::string_view json) {
  auto args = base::ParseJson(json);
  return args && args->is_object() ? std::move(*args) : base::Json::object();
}

std::string TextArg(const base::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

base::Result<std::vector<model::Skill>> Assigned(const base::Context& ctx, store::SkillStore& library,
                                                 int64_t workspace_id, const std::vector<int64_t>& held) {
  auto all = library.Skills(ctx, workspace_id);
  if (!all) return base::Fail(all.error());
  const std::set<int64_t> ids(held.begin(), held.end());
  std::vector<model::Skill> kept;
  for (auto& s : *all) {
    if (ids.contains(s.ID)) kept.push_back(std::move(s));
  }
  return kept;
}

const model::Skill* Pick(const std::vector<model::Skill>& skills, std::string_view handle) {
  for (const auto& s : skills) {
    if (model::unicode::EqualFold(s.Name, handle)) return &s;
  }
  for (const auto& s : skills) {
    if (model::unicode::EqualFold(s.Label(), handle)) return &s;
  }
  return nullptr;
}

const model::SkillFile* Find(const std::vector<model::SkillFile>& files, std::string_view path) {
  for (const auto& f : files) {
    if (f.Path == path) return &f;
  }
  if (path.starts_with("./")) path.remove_prefix(2);
  for (const auto& f : files) {
    if (model::unicode::EqualFold(f.Path, path)) return &f;
  }
  return nullptr;
}

std::vector<std::string> Handles(const std::vector<model::Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Paths(const std::vector<model::SkillFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

base::Json Index(const base::Context& ctx, store::SkillStore& library, int64_t workspace_id, int64_t version_id,
                 const std::vector<model::SkillFile>& files) {
  std::map<std::string, std::vector<std::string>> topics;
  if (auto sections = library.Sections(ctx, workspace_id, version_id)) {
    for (const auto& s : *sections) {
      if (s.Path.empty() || s.File == skillpkg::kSkillFile) continue;
      topics[s.File].push_back(s.Path);
    }
  }
  base::Json index = base::Json::array();
  for (const auto& f : files) {
    if (f.Path == skillpkg::kSkillFile) continue;
    base::Json entry = {{"part", f.Path}, {"kind", f.FileType}};
    if (f.Binary) {
      entry["binary"] = true;
      entry["size_bytes"] = f.SizeBytes;
    }
    if (auto t = topics.find(f.Path); t != topics.end()) entry["topics"] = t->second;
    index.push_back(std::move(entry));
  }
  return index;
}

std::string_view Shown(std::string_view text) { return skillpkg::CutAt(text, kShowLimit); }

}  // namespace kuv::tools::skills
