/*
 * Turns recipe JSON into Recipe values and back, and reads recipes from disk. Decoding works field
 * by field through two small readers, one for a string and one for a list of strings; both treat
 * an absent key and a null alike and leave the field at its default. The first value of a wrong
 * type ends the whole decode, so a caller gets a complete recipe or an error, not half of one.
 * Encoding produces the text that Refresh compares byte for byte with the files in an app.
 */
#include "workshop/recipe.h"

#include "base/jsonenc.h"
#include "base/syserror.h"
#include "base/text.h"
#include "workshop/files.h"

namespace kuv::workshop {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// The member of `j` whose key is `key` in any letter case; null when absent.
const Json* Member(const Json& j, std::string_view key) {
  // Two keys that differ only in case, such as "Key" and "key", both fit; the first one in the
  // object's own order wins. The result points into `j` and is good only while `j` lives
  // unchanged.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++) {
      // The casts matter: std::tolower is undefined for a negative char, which a byte above 127
      // can be.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &it.value();
  }
  return nullptr;
}

// Success does not mean that a value was there: a recipe without "key" decodes with an empty Key,
// so a caller that needs one has to look.
Result<> Text(const Json& j, std::string_view key, std::string& out) {
  const Json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Errorf("{} is not a string", key));
  out = v->get<std::string>();
  return {};
}

// Appends to `out` without clearing it. Strings ahead of a bad element are already in `out` when
// this fails, which does no harm because the callers here drop the whole value then.
Result<> Texts(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail(Errorf("{} is not a list", key));
  for (const Json& e : *v) {
    if (!e.is_string()) return Fail(Errorf("{} holds something other than strings", key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<Step> StepFromJson(const Json& j) {
  if (!j.is_object()) return Fail("a step is not an object");
  Step s;
  if (auto r = Text(j, "label", s.Label); !r) return Fail(r.error());
  if (auto r = Texts(j, "run", s.Run); !r) return Fail(r.error());
  if (auto r = Texts(j, "when", s.When); !r) return Fail(r.error());
  if (auto r = Text(j, "creates", s.Creates); !r) return Fail(r.error());
  if (const Json* n = Member(j, "network"); n != nullptr && !n->is_null()) {
    if (!n->is_boolean()) return Fail("network is not a boolean");
    s.Network = n->get<bool>();
  }
  if (auto r = Texts(j, "env", s.Env); !r) return Fail(r.error());
  return s;
}

// Label and run are written even when empty. The other fields can be left out because decoding
// gives an absent key the same default, false for network.
Json StepJson(const Step& s) {
  Json j = Json::object();
  j["label"] = s.Label;
  j["run"] = s.Run;
  base::PutOmitEmpty(j, "when", s.When);
  base::PutOmitEmpty(j, "creates", s.Creates);
  base::PutOmitEmpty(j, "network", s.Network);
  base::PutOmitEmpty(j, "env", s.Env);
  return j;
}

}  // namespace

Result<Requirement> RequirementFromJson(const Json& j) {
  if (!j.is_object()) return Fail("a requirement is not an object");
  Requirement q;
  if (auto r = Text(j, "program", q.Program); !r) return Fail(r.error());
  if (auto r = Text(j, "name", q.Name); !r) return Fail(r.error());
  if (auto r = Texts(j, "probe", q.Probe); !r) return Fail(r.error());
  if (auto r = Text(j, "minimum", q.Minimum); !r) return Fail(r.error());
  if (auto r = Text(j, "url", q.URL); !r) return Fail(r.error());
  return q;
}

Result<Recipe> RecipeFromJson(const Json& j) {
  if (!j.is_object()) return Fail("a recipe is not an object");
  Recipe rc;
  // Naming std::pair in the first element fixes the type of the list, and the bare braces after it
  // convert to that type. The order also decides which of several bad fields is reported.
  for (auto [key, field] : {std::pair{"key", &rc.Key}, {"name", &rc.Name}, {"rules", &rc.Rules}}) {
    if (auto r = Text(j, key, *field); !r) return Fail(r.error());
  }
  for (auto [key, field] : {std::pair{"start", &rc.Start},
                            {"develop", &rc.Develop},
                            {"outputs", &rc.Outputs},
                            {"protected", &rc.Protected},
                            {"pinned", &rc.Pinned},
                            {"required", &rc.Required},
                            {"devOnly", &rc.DevOnly}}) {
    if (auto r = Texts(j, key, *field); !r) return Fail(r.error());
  }
  if (const Json* v = Member(j, "requires"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail("requires is not a list");
    for (const Json& e : *v) {
      auto q = RequirementFromJson(e);
      if (!q) return Fail(q.error());
      rc.Requires.push_back(std::move(*q));
    }
  }
  if (const Json* v = Member(j, "build"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail("build is not a list");
    for (const Json& e : *v) {
      auto s = StepFromJson(e);
      if (!s) return Fail(s.error());
      rc.Build.push_back(std::move(*s));
    }
  }
  // Presence counts here, not content: an empty object sets Verify to a step with nothing in it,
  // while null or no key leaves it unset.
  if (const Json* v = Member(j, "verify"); v != nullptr && !v->is_null()) {
    auto s = StepFromJson(*v);
    if (!s) return Fail(s.error());
    rc.Verify = std::move(*s);
  }
  if (const Json* v = Member(j, "contract"); v != nullptr && !v->is_null()) {
    // Both 2.0 and "2" are refused. An absent contract stays 0, which RecipeJson leaves out again.
    if (!v->is_number_integer()) return Fail("contract is not a whole number");
    rc.Contract = v->get<int>();
  }
  return rc;
}

Json RecipeJson(const Recipe& r) {
  Json j = Json::object();
  j["key"] = r.Key;
  j["name"] = r.Name;
  Json req = Json::array();
  for (const Requirement& q : r.Requires) {
    // Each inner pair starts with a string, which makes the JSON library build an object and not a
    // list of lists.
    req.push_back(
        Json{{"program", q.Program}, {"name", q.Name}, {"probe", q.Probe}, {"minimum", q.Minimum}, {"url", q.URL}});
  }
  j["requires"] = req;
  Json build = Json::array();
  for (const Step& s : r.Build) build.push_back(StepJson(s));
  j["build"] = build;
  base::PutOmitEmpty(j, "start", r.Start);
  base::PutOmitEmpty(j, "develop", r.Develop);
  if (r.Verify) j["verify"] = StepJson(*r.Verify);
  j["outputs"] = r.Outputs;
  base::PutOmitEmpty(j, "protected", r.Protected);
  base::PutOmitEmpty(j, "pinned", r.Pinned);
  base::PutOmitEmpty(j, "required", r.Required);
  base::PutOmitEmpty(j, "devOnly", r.DevOnly);
  base::PutOmitEmpty(j, "contract", r.Contract);
  base::PutOmitEmpty(j, "rules", r.Rules);
  return j;
}

// Any change to this layout, even to the indent, makes the next refresh of an app rewrite its two
// recipe files.
std::string RecipeText(const Recipe& r) { return RecipeJson(r).dump(2); }

Result<Json> ReadJsonFile(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return Fail(text.error());
  Json j = base::ParseJsonValue(*text);
  if (j.is_discarded()) return Fail(Errorf("read {}: not JSON", path));
  return j;
}

// Fills everything but Dir, which stays empty for the caller to set. The path is added to decoding
// errors only, since ReadJsonFile reports its own failures.
Result<Recipe> ReadRecipe(const std::string& path) {
  auto j = ReadJsonFile(path);
  if (!j) return Fail(j.error());
  auto r = RecipeFromJson(*j);
  if (!r) return Fail(Errorf("read {}: {}", path, r.error()));
  return r;
}

Result<std::pair<Recipe, Recipe>> LoadRecipes(const std::string& root) {
  auto server = ReadRecipe(root + "/.kuv/server.json");
  if (!server) return Fail(server.error());
  auto screens = ReadRecipe(root + "/.kuv/screens.json");
  if (!screens) return Fail(screens.error());
  return std::pair{std::move(*server), std::move(*screens)};
}

}  // namespace kuv::workshop
