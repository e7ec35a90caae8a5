/*
 * Writes and reads the export archive that carries vendors, models, agents, apps and the like
 * between installations. Writing turns records into JSON entries in a fixed layout, and LockBundle
 * can seal the finished archive under a passphrase. ReadBundle takes the opposite path: it unlocks
 * if needed, opens the zip, reads the manifest, refuses entries the manifest does not account for,
 * then decodes each record and opens the sealed secrets last. The manifest has to come first
 * because it supplies the names and counts that the later steps check against. Strict decoding
 * reports through one shared error string, where the first failure stops further reading.
 */
#include "app/transfer/bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <semaphore>
#include <set>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/passphrase.h"

namespace kuv::app::transfer {

// Also the cause wrapped by the errors that Damaged makes, so one test for it covers both the bare
// error and the detailed ones.
const base::Error ErrNotBundle = base::Error::Sentinel("this file is not an export from KUV, or it is damaged");
// Returned when a passphrase is needed and the one given is empty, either for the whole file or
// just for its secrets. A passphrase that is given but does not open the data yields the error of
// crypto::OpenWithPassphrase instead.
const base::Error ErrBundleLocked =
    base::Error::Sentinel("this file is locked: type the passphrase it was exported with");
// Reported when the manifest's version is above kVersion; a version below it is answered with
// ErrNotBundle.
const base::Error ErrBundleTooNew =
    base::Error::Sentinel("this file was exported by a newer version of KUV: update this installation, then import it");

// Puts the detail in brackets after the general message, for example "... or it is damaged
// (vendors lists "a" twice)", and wraps ErrNotBundle so that the added text does not change which
// kind of error it is.
base::Error Damaged(std::string_view detail) {
  return base::Error::Wrapping(fmt::format("{} ({})", ErrNotBundle.Message(), detail), {ErrNotBundle});
}

using base::Json;
using base::Quote;

namespace {

// ---- Writing ------------------------------------------------------------------

// Free-form objects (settings, presets, arguments) in byte order of key at
// every level.
Json Sorted(const Json& j) {
  // Keys are collected and sorted first, then inserted in that order, with each value sorted in
  // turn: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::ranges::sort(keys);
    Json out = Json::object();
    for (const std::string& k : keys) out[k] = Sorted(j.at(k));
    return out;
  }
  // Elements keep their places, since order has meaning in a list; only objects inside them are
  // reordered.
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& v : j) out.push_back(Sorted(v));
    return out;
  }
  return j;
}

Json Strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Needs no sorting of its own: std::map already iterates in byte order of key.
Json StringMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The outer keys come ordered from std::map, but the values are free-form, so each one goes
// through Sorted.
Json ValueMap(const std::map<std::string, Json>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = Sorted(v);
  return out;
}

// A whole number is written without a fraction, as standard writers do.
Json Numeral(double v) {
  // 3.0 is written as 3, while 2.5 stays a fraction. Below 1e15 a double holds every whole number
  // exactly, so the cast loses nothing; the finite check and the bound also keep NaN, infinity and
  // values outside int64_t away from the cast, where the result would be undefined.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

// The Put helpers leave a key out when there is nothing to say. On reading, a missing key leaves
// the field of the record untouched, so a field may use them only if its default means the same as
// empty.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutMap(Json& j, const char* key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) j[key] = StringMap(m);
}
void PutList(Json& j, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) j[key] = Strings(list);
}
// Tests whether a value is set, not whether it is zero: an explicit 0 is written and stays
// distinct from a limit that was never set.
void PutInt(Json& j, const char* key, const std::optional<int64_t>& v) {
  if (v) j[key] = *v;
}

// ---- Strict reading -----------------------------------------------------------

// One JSON object read against the keys of its record.
class Object {
 public:
  // Checks every key of the object up front, so a misspelled or unsupported key is an error
  // instead of being dropped silently. The object keeps pointers into `j` and a reference to
  // `err`, so both must outlive it. If `err` already holds a message, nothing is examined.
  Object(const Json& j, std::initializer_list<std::string_view> keys, std::string& err) : err_(err) {
    if (!err_.empty()) return;
    // A null counts as an empty object: no keys are found and the fields of the record keep their
    // values.
    if (j.is_null()) return;
    if (!j.is_object()) {
      err_ = "json: an object was expected";
      return;
    }
    for (const auto& [k, v] : j.items()) {
      // Case is ignored for ASCII letters, so "Base_URL" is taken as "base_url". The value is
      // stored under the spelling from `keys`, which is the one the readers ask for. If two
      // spellings of one key occur, the one iterated last is kept.
      const auto known = std::ranges::find_if(keys, [&](std::string_view key) { return base::EqualFoldAscii(key, k); });
      if (known == keys.end()) {
        err_ = fmt::format("json: unknown field {}", Quote(k));
        return;
      }
      found_[std::string(*known)] = &v;
    }
  }

  // As with the other readers here, a missing or null key leaves `out` as it was, a value of
  // another type sets the error, and nothing is read once an error is set.
  void Text(std::string_view key, std::string& out) {
    if (const Json* v = At(key, Json::value_t::string)) out = v->get<std::string>();
  }
  void Bool(std::string_view key, bool& out) {
    if (const Json* v = At(key, Json::value_t::boolean)) out = v->get<bool>();
  }
  // Uses Find and not At because the JSON library has separate types for signed and unsigned
  // integers, and At compares against exactly one. A fraction is refused even when it is whole, so
  // 5 passes and 5.0 does not.
  void Int(std::string_view key, int64_t& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      // Larger unsigned values would turn negative in the conversion: 9223372036854775808 is one
      // more than INT64_MAX and is refused here.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        Wrong(key, "an integer");
        return;
      }
      out = v->get<int64_t>();
      return;
    }
    Wrong(key, "an integer");
  }
  // Sets the optional only when a value is present and valid, so a missing key stays apart from 0.
  // The number goes through a local variable to reuse the range check of the other overload.
  void Int(std::string_view key, std::optional<int64_t>& out) {
    if (Find(key) == nullptr) return;
    int64_t n = 0;
    Int(key, n);
    if (err_.empty()) out = n;
  }
  // Accepts integers as well as fractions, which it must, because Numeral writes a price of 3.0 as
  // 3.
  void Number(std::string_view key, double& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_number()) return Wrong(key, "a number");
    out = v->get<double>();
  }
  void Texts(std::string_view key, std::vector<std::string>& out) {
    const Json* v = At(key, Json::value_t::array);
    if (v == nullptr) return;
    // The list replaces what was there, but only once it is known to be an array. A wrong element
    // stops the loop and leaves the elements before it in `out`, so the content counts only while
    // the error is empty.
    out.clear();
    for (const Json& e : *v) {
      if (!e.is_string()) return Wrong(key, "a list of texts");
      out.push_back(e.get<std::string>());
    }
  }
  void TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    const Json* v = At(key, Json::value_t::object);
    if (v == nullptr) return;
    out.clear();
    for (const auto& [k, e] : v->items()) {
      if (!e.is_string()) return Wrong(key, "an object of texts");
      out[k] = e.get<std::string>();
    }
  }
  // Values are kept as they are, whatever their type; only the surrounding object is checked.
  void ValueMap(std::string_view key, std::map<std::string, Json>& out) {
    const Json* v = At(key, Json::value_t::object);
    if (v == nullptr) return;
    out.clear();
    for (const auto& [k, e] : v->items()) out[k] = e;
  }
  void Raw(std::string_view key, Json& out) {
    if (const Json* v = At(key, Json::value_t::object)) out = *v;
  }
  // Each element of a list read by `each`.
  template <typename T, typename F>
  void List(std::string_view key, std::vector<T>& out, F each) {
    const Json* v = At(key, Json::value_t::array);
    if (v == nullptr) return;
    out.clear();
    for (const Json& e : *v) {
      // Every element starts from a fresh default, so nothing carries over from the one before.
      // `each` reports failure through the same error string that this object refers to, which is
      // why that string is checked before the item is stored.
      T item{};
      each(e, item);
      if (!err_.empty()) return;
      out.push_back(std::move(item));
    }
  }
  template <typename T, typename F>
  void Map(std::string_view key, std::map<std::string, T>& out, F each) {
    const Json* v = At(key, Json::value_t::object);
    if (v == nullptr) return;
    out.clear();
    for (const auto& [k, e] : v->items()) {
      // Works like List: a fresh item for each key, stored only if `each` left the error empty.
      T item{};
      each(e, item);
      if (!err_.empty()) return;
      out[k] = std::move(item);
    }
  }
  // Present and not null.
  const Json* Find(std::string_view key) const {
    // Once an error is set, every lookup answers as if the key were missing. That lets the Read
    // functions call one reader after another without checking in between.
    if (!err_.empty()) return nullptr;
    auto it = found_.find(std::string(key));
    if (it == found_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

 private:
  // Adds a type check to Find. The comparison is exact, so it suits texts, booleans, lists and
  // objects, but not numbers, which have several types in the JSON library.
  const Json* At(std::string_view key, Json::value_t type) {
    const Json* v = Find(key);
    if (v == nullptr) return nullptr;
    if (v->type() != type) {
      Wrong(key, type == Json::value_t::string    ? "a text"
                 : type == Json::value_t::boolean ? "true or false"
                 : type == Json::value_t::array   ? "a list"
                                                  : "an object");
      return nullptr;
    }
    return v;
  }
  void Wrong(std::string_view key, std::string_view want) {
    // Keeps the first message; later ones would describe consequences and not the cause.
    if (err_.empty()) err_ = fmt::format("json: {} is not {}", Quote(key), want);
  }

  // Refers to the caller's string, so that objects nested in one another all stop at the same
  // first error.
  std::string& err_;
  // Points into the JSON value given to the constructor and owns nothing. The keys are the
  // spellings of the record, not those found in the text.
  std::map<std::string, const Json*> found_;
};

// The first JSON value of the text; what follows it is not looked at.
base::Result<Json> FirstValue(std::string_view text) {
  auto j = base::ParseFirstJson(text);
  if (!j)
    return base::Fail(
        fmt::format("json: the text is not JSON, or it nests deeper than {} levels", base::kMaxJsonDepth));
  return std::move(*j);
}

// Parses, runs one of the Read functions and turns its error string into a result. On failure
// `out` may be partly filled, so callers must discard it.
template <typename T, typename F>
base::Result<void> Decode(std::string_view text, T& out, F read) {
  auto j = FirstValue(text);
  if (!j) return base::Fail(j.error());
  std::string err;
  read(*j, out, err);
  if (!err.empty()) return base::Fail(err);
  return {};
}

void ReadVendor(const Json& j, BundleVendor& v, std::string& err) {
  Object o(j, {"name", "vendor_key", "base_url", "settings", "status"}, err);
  o.Text("name", v.Name);
  o.Text("vendor_key", v.VendorKey);
  o.Text("base_url", v.BaseURL);
  o.TextMap("settings", v.Settings);
  o.Text("status", v.Status);
}

void ReadModel(const Json& j, BundleModel& m, std::string& err) {
  Object o(j,
           {"name", "vendor", "model_key", "type", "context_window", "description", "input_price_per_1m",
            "output_price_per_1m", "settings", "status"},
           err);
  o.Text("name", m.Name);
  o.Text("vendor", m.Vendor);
  o.Text("model_key", m.ModelKey);
  o.Text("type", m.Type);
  o.Int("context_window", m.ContextWindow);
  o.Text("description", m.Description);
  o.Number("input_price_per_1m", m.InputPricePer1M);
  o.Number("output_price_per_1m", m.OutputPricePer1M);
  o.TextMap("settings", m.Settings);
  o.Text("status", m.Status);
}

void ReadMCP(const Json& j, BundleMCP& s, std::string& err) {
  Object o(j, {"name", "url", "auth_type", "oauth_client_id", "status"}, err);
  o.Text("name", s.Name);
  o.Text("url", s.URL);
  o.Text("auth_type", s.AuthType);
  o.Text("oauth_client_id", s.OAuthClientID);
  o.Text("status", s.Status);
}

// The key list must name every field read below and every field that ToJson writes for an agent. A
// key missing from it would make an exported file unreadable here.
void ReadAgent(const Json& j, BundleAgent& a, std::string& err) {
  Object o(j,
           {"key",
            "name",
            "instructions",
            "model",
            "reasoning",
            "settings",
            "status",
            "delegation_mode",
            "approval_ttl_seconds",
            "max_iterations",
            "max_fleet_agents",
            "background_timeout_seconds",
            "tools",
            "confirm_tools",
            "brains",
            "memory_brain",
            "skills",
            "file_rules",
            "audio_model",
            "compacting"},
           err);
  o.Text("key", a.Key);
  o.Text("name", a.Name);
  o.Text("instructions", a.Instructions);
  o.Text("model", a.Model);
  o.Bool("reasoning", a.Reasoning);
  o.TextMap("settings", a.Settings);
  o.Text("status", a.Status);
  o.Text("delegation_mode", a.DelegationMode);
  o.Int("approval_ttl_seconds", a.ApprovalTTLSeconds);
  o.Int("max_iterations", a.MaxIterations);
  o.Int("max_fleet_agents", a.MaxFleetAgents);
  o.Int("background_timeout_seconds", a.BackgroundTimeoutSeconds);
  o.Texts("tools", a.Tools);
  o.Texts("confirm_tools", a.ConfirmTools);
  o.Texts("brains", a.Brains);
  o.Text("memory_brain", a.MemoryBrain);
  o.Texts("skills", a.Skills);
  // The nested object writes to the same `err` as the outer one, so a bad rule ends the reading of
  // the whole agent.
  o.List("file_rules", a.FileRules, [&](const Json& e, BundleFileRule& r) {
    Object f(e, {"types", "model"}, err);
    f.Texts("types", r.Types);
    f.Text("model", r.Model);
  });
  // A single nested object has no helper of its own, so it is fetched with Find and read by
  // another Object, which also refuses a value that is not an object.
  if (const Json* c = o.Find("compacting")) {
    Object f(*c, {"offer_percent", "auto_percent", "model"}, err);
    f.Int("offer_percent", a.Compacting.OfferPercent);
    f.Int("auto_percent", a.Compacting.AutoPercent);
    f.Text("model", a.Compacting.Model);
  }
}

void ReadBrain(const Json& j, BundleBrain& b, std::string& err) {
  Object o(j, {"name", "description", "locked", "categories"}, err);
  o.Text("name", b.Name);
  o.Text("description", b.Description);
  o.Bool("locked", b.Locked);
  // Three levels share one `err`: a fault in a document stops its list, then the list of
  // categories, and no half-read category is added.
  o.List("categories", b.Categories, [&](const Json& e, BundleCategory& c) {
    Object f(e, {"name", "description", "weight", "documents"}, err);
    f.Text("name", c.Name);
    f.Text("description", c.Description);
    f.Int("weight", c.Weight);
    f.List("documents", c.Documents, [&](const Json& de, BundleDocument& d) {
      Object g(de, {"key", "title", "content", "weight", "related"}, err);
      g.Text("key", d.Key);
      g.Text("title", d.Title);
      g.Text("content", d.Content);
      g.Int("weight", d.Weight);
      g.Texts("related", d.Related);
    });
  });
}

void ReadTool(const Json& j, BundleTool& t, std::string& err) {
  Object o(j,
           {"name", "template", "variant", "display_name", "description", "guide", "param_descriptions", "settings",
            "skills", "status", "signed_in"},
           err);
  o.Text("name", t.Name);
  o.Text("template", t.Template);
  o.Text("variant", t.Variant);
  o.Text("display_name", t.DisplayName);
  o.Text("description", t.Description);
  o.Text("guide", t.Guide);
  o.TextMap("param_descriptions", t.ParamDescriptions);
  // Takes any object without looking at its keys, since the settings of a tool are free-form;
  // ToJson puts them in order when writing.
  o.Raw("settings", t.Settings);
  o.Texts("skills", t.Skills);
  o.Text("status", t.Status);
  o.Bool("signed_in", t.SignedIn);
}

void ReadRunbook(const Json& j, BundleRunbook& r, std::string& err) {
  Object o(j, {"name", "goal", "model", "reasoning", "settings", "inputs", "status", "brains", "steps"}, err);
  o.Text("name", r.Name);
  o.Text("goal", r.Goal);
  // The optional is set only when the key is present and not null. An empty object sets it too, to
  // a reference with default fields, which is not the same as no model.
  if (const Json* m = o.Find("model")) {
    BundleModelRef ref;
    Object f(*m, {"vendor", "model", "item"}, err);
    f.Text("vendor", ref.Vendor);
    f.Text("model", ref.Model);
    f.Text("item", ref.Item);
    r.Model = ref;
  }
  o.Bool("reasoning", r.Reasoning);
  o.TextMap("settings", r.Settings);
  o.List("inputs", r.Inputs, [&](const Json& e, BundleInput& in) {
    Object f(e, {"key", "label", "type", "required", "help", "choices"}, err);
    f.Text("key", in.Key);
    f.Text("label", in.Label);
    f.Text("type", in.Type);
    f.Bool("required", in.Required);
    f.Text("help", in.Help);
    f.Texts("choices", in.Choices);
  });
  o.Text("status", r.Status);
  o.Texts("brains", r.Brains);
  o.List("steps", r.Steps, [&](const Json& e, BundleStep& s) {
    Object f(e, {"title", "instructions", "tools", "skills", "checks", "max_rounds"}, err);
    f.Text("title", s.Title);
    f.Text("instructions", s.Instructions);
    // The inner lambdas capture `err` as well, so a fault as deep as a condition inside a check
    // travels out through each List and fails the runbook.
    f.List("tools", s.Tools, [&](const Json& te, BundleStepTool& t) {
      Object g(te, {"name", "preset"}, err);
      g.Text("name", t.Name);
      g.ValueMap("preset", t.Preset);
    });
    f.Texts("skills", s.Skills);
    f.List("checks", s.Checks, [&](const Json& ce, BundleCheck& c) {
      Object g(ce, {"kind", "tool", "arguments", "conditions"}, err);
      g.Text("kind", c.Kind);
      g.Text("tool", c.Tool);
      g.ValueMap("arguments", c.Arguments);
      g.List("conditions", c.Conditions, [&](const Json& ke, BundleCondition& k) {
        Object h(ke, {"field", "is", "value"}, err);
        h.Text("field", k.Field);
        h.Text("is", k.Is);
        h.Text("value", k.Value);
      });
    });
    f.Int("max_rounds", s.MaxRounds);
  });
}

void ReadApp(const Json& j, BundleApp& a, std::string& err) {
  Object o(j,
           {"name", "title", "description", "brief", "server", "database", "look", "icon", "icon_tone", "icon_image",
            "data_access", "data_policy", "data_call_routines", "tools", "source", "records", "files"},
           err);
  o.Text("name", a.Name);
  o.Text("title", a.Title);
  o.Text("description", a.Description);
  o.Text("brief", a.Brief);
  o.Text("server", a.Server);
  o.Text("database", a.Database);
  o.Text("look", a.Look);
  o.Text("icon", a.Icon);
  o.Text("icon_tone", a.IconTone);
  // The image is Base64 text in the JSON and raw bytes in the record, so it passes through a local
  // text and is decoded only if reading has gone well so far. An empty text leaves IconImage
  // alone.
  std::string image;
  o.Text("icon_image", image);
  if (!image.empty() && err.empty()) {
    auto bytes = base::Base64Decode(image);
    if (!bytes) {
      err = "json: \"icon_image\" is not Base64";
    } else {
      a.IconImage = std::move(*bytes);
    }
  }
  o.Text("data_access", a.DataAccess);
  o.Text("data_policy", a.DataPolicy);
  o.Bool("data_call_routines", a.DataCallRoutines);
  o.Texts("tools", a.Tools);
  o.Bool("source", a.Source);
  o.Bool("records", a.Records);
  o.Bool("files", a.Files);
}

void ReadManifest(const Json& j, Manifest& m, std::string& err) {
  Object o(j,
           {"format", "version", "exported_at", "vendors", "models", "mcp_servers", "agents", "brains", "skills",
            "tools", "runbooks", "apps", "secrets", "labels"},
           err);
  // Format and version are reset first, so that a manifest without them cannot pass on values the
  // struct already held. ReadBundle then compares what was really in the text.
  m.Format.clear();
  m.Version = 0;
  o.Text("format", m.Format);
  o.Int("version", m.Version);
  o.Text("exported_at", m.ExportedAt);
  o.Texts("vendors", m.Vendors);
  o.Texts("models", m.Models);
  o.Texts("mcp_servers", m.MCPServers);
  o.Texts("agents", m.Agents);
  o.Texts("brains", m.Brains);
  o.Texts("skills", m.Skills);
  o.Texts("tools", m.Tools);
  o.Texts("runbooks", m.Runbooks);
  o.Texts("apps", m.Apps);
  o.Bool("secrets", m.Secrets);
  o.TextMap("labels", m.Labels);
}

void ReadSecrets(const Json& j, SealedSecrets& s, std::string& err) {
  Object o(j, {"tools", "vendors", "mcp_servers"}, err);
  o.Map("tools", s.Tools, [&](const Json& e, std::map<std::string, std::string>& fields) {
    // The inner keys are not known beforehand, so Object cannot check them and the type is tested
    // by hand. Unlike a record read by Object, a null is refused here.
    if (!e.is_object()) {
      err = "json: a tool's secrets are not an object";
      return;
    }
    for (const auto& [k, v] : e.items()) {
      // The messages give neither the field nor its value, so no part of a secret ends up in an
      // error text.
      if (!v.is_string()) {
        err = "json: a tool's secret is not a text";
        return;
      }
      fields[k] = v.get<std::string>();
    }
  });
  o.TextMap("vendors", s.Vendors);
  o.Map("mcp_servers", s.MCPServers, [&](const Json& e, MCPSecret& m) {
    Object f(e, {"api_key", "client_secret"}, err);
    f.Text("api_key", m.APIKey);
    f.Text("client_secret", m.ClientSecret);
  });
}

}  // namespace

// ---- JSON of the records -------------------------------------------------------

Json ToJson(const Manifest& m) {
  Json j = Json::object();
  j["format"] = m.Format;
  j["version"] = m.Version;
  j["exported_at"] = m.ExportedAt;
  j["vendors"] = Strings(m.Vendors);
  j["models"] = Strings(m.Models);
  j["mcp_servers"] = Strings(m.MCPServers);
  j["agents"] = Strings(m.Agents);
  j["brains"] = Strings(m.Brains);
  j["skills"] = Strings(m.Skills);
  j["tools"] = Strings(m.Tools);
  j["runbooks"] = Strings(m.Runbooks);
  j["apps"] = Strings(m.Apps);
  j["secrets"] = m.Secrets;
  j["labels"] = StringMap(m.Labels);
  return j;
}

Json ToJson(const BundleVendor& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["vendor_key"] = v.VendorKey;
  j["base_url"] = v.BaseURL;
  PutMap(j, "settings", v.Settings);
  j["status"] = v.Status;
  return j;
}

Json ToJson(const BundleModel& m) {
  Json j = Json::object();
  j["name"] = m.Name;
  j["vendor"] = m.Vendor;
  j["model_key"] = m.ModelKey;
  j["type"] = m.Type;
  j["context_window"] = m.ContextWindow;
  j["description"] = m.Description;
  // Whole prices lose their fraction here, and Object::Number takes them back as integers.
  j["input_price_per_1m"] = Numeral(m.InputPricePer1M);
  j["output_price_per_1m"] = Numeral(m.OutputPricePer1M);
  PutMap(j, "settings", m.Settings);
  j["status"] = m.Status;
  return j;
}

Json ToJson(const BundleMCP& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["url"] = s.URL;
  j["auth_type"] = s.AuthType;
  PutText(j, "oauth_client_id", s.OAuthClientID);
  j["status"] = s.Status;
  return j;
}

Json ToJson(const BundleAgent& a) {
  Json j = Json::object();
  j["key"] = a.Key;
  j["name"] = a.Name;
  j["instructions"] = a.Instructions;
  PutText(j, "model", a.Model);
  j["reasoning"] = a.Reasoning;
  PutMap(j, "settings", a.Settings);
  j["status"] = a.Status;
  PutText(j, "delegation_mode", a.DelegationMode);
  // Unset limits are left out, so the reading side can tell "not set" from a limit of 0.
  PutInt(j, "approval_ttl_seconds", a.ApprovalTTLSeconds);
  PutInt(j, "max_iterations", a.MaxIterations);
  PutInt(j, "max_fleet_agents", a.MaxFleetAgents);
  PutInt(j, "background_timeout_seconds", a.BackgroundTimeoutSeconds);
  j["tools"] = Strings(a.Tools);
  j["confirm_tools"] = Strings(a.ConfirmTools);
  j["brains"] = Strings(a.Brains);
  PutText(j, "memory_brain", a.MemoryBrain);
  j["skills"] = Strings(a.Skills);
  if (!a.FileRules.empty()) {
    Json rules = Json::array();
    // The two name and value pairs make the JSON library build an object from the braces, not an
    // array.
    for (const BundleFileRule& r : a.FileRules) rules.push_back(Json{{"types", Strings(r.Types)}, {"model", r.Model}});
    j["file_rules"] = std::move(rules);
  }
  PutText(j, "audio_model", a.AudioModel);
  // Written even when nothing is set, then as {}, which ReadAgent reads as no values given.
  Json c = Json::object();
  PutInt(c, "offer_percent", a.Compacting.OfferPercent);
  PutInt(c, "auto_percent", a.Compacting.AutoPercent);
  PutText(c, "model", a.Compacting.Model);
  j["compacting"] = std::move(c);
  return j;
}

Json ToJson(const BundleBrain& b) {
  Json j = Json::object();
  j["name"] = b.Name;
  j["description"] = b.Description;
  j["locked"] = b.Locked;
  Json categories = Json::array();
  for (const BundleCategory& c : b.Categories) {
    Json cj = Json::object();
    cj["name"] = c.Name;
    cj["description"] = c.Description;
    cj["weight"] = c.Weight;
    Json documents = Json::array();
    for (const BundleDocument& d : c.Documents) {
      Json dj = Json::object();
      dj["key"] = d.Key;
      dj["title"] = d.Title;
      dj["content"] = d.Content;
      dj["weight"] = d.Weight;
      PutList(dj, "related", d.Related);
      documents.push_back(std::move(dj));
    }
    cj["documents"] = std::move(documents);
    categories.push_back(std::move(cj));
  }
  j["categories"] = std::move(categories);
  return j;
}

Json ToJson(const BundleTool& t) {
  Json j = Json::object();
  j["name"] = t.Name;
  j["template"] = t.Template;
  j["variant"] = t.Variant;
  j["display_name"] = t.DisplayName;
  j["description"] = t.Description;
  j["guide"] = t.Guide;
  PutMap(j, "param_descriptions", t.ParamDescriptions);
  // A value that is not an object, such as null, becomes {}. The reader accepts only an object or
  // null under this key.
  j["settings"] = t.Settings.is_object() ? Sorted(t.Settings) : Json::object();
  PutList(j, "skills", t.Skills);
  j["status"] = t.Status;
  // Flags like this one are written only when true; leaving the key out stands for false.
  if (t.SignedIn) j["signed_in"] = true;
  return j;
}

Json ToJson(const BundleRunbook& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  j["goal"] = r.Goal;
  // Left out when the runbook has no model of its own, which keeps the optional empty when it is
  // read back.
  if (r.Model) {
    Json m = Json::object();
    m["vendor"] = r.Model->Vendor;
    m["model"] = r.Model->Model;
    PutText(m, "item", r.Model->Item);
    j["model"] = std::move(m);
  }
  j["reasoning"] = r.Reasoning;
  PutMap(j, "settings", r.Settings);
  Json inputs = Json::array();
  for (const BundleInput& in : r.Inputs) {
    Json ij = Json::object();
    ij["key"] = in.Key;
    ij["label"] = in.Label;
    ij["type"] = in.Type;
    ij["required"] = in.Required;
    PutText(ij, "help", in.Help);
    PutList(ij, "choices", in.Choices);
    inputs.push_back(std::move(ij));
  }
  j["inputs"] = std::move(inputs);
  j["status"] = r.Status;
  PutList(j, "brains", r.Brains);
  Json steps = Json::array();
  for (const BundleStep& s : r.Steps) {
    Json sj = Json::object();
    sj["title"] = s.Title;
    sj["instructions"] = s.Instructions;
    Json tools = Json::array();
    for (const BundleStepTool& t : s.Tools) {
      Json tj = Json::object();
      tj["name"] = t.Name;
      if (!t.Preset.empty()) tj["preset"] = ValueMap(t.Preset);
      tools.push_back(std::move(tj));
    }
    sj["tools"] = std::move(tools);
    PutList(sj, "skills", s.Skills);
    // The key is left out when a step has no checks, while a check that exists always carries its
    // conditions, even as an empty list.
    if (!s.Checks.empty()) {
      Json checks = Json::array();
      for (const BundleCheck& c : s.Checks) {
        Json cj = Json::object();
        cj["kind"] = c.Kind;
        cj["tool"] = c.Tool;
        if (!c.Arguments.empty()) cj["arguments"] = ValueMap(c.Arguments);
        Json conditions = Json::array();
        for (const BundleCondition& k : c.Conditions) {
          Json kj = Json::object();
          kj["field"] = k.Field;
          kj["is"] = k.Is;
          PutText(kj, "value", k.Value);
          conditions.push_back(std::move(kj));
        }
        cj["conditions"] = std::move(conditions);
        checks.push_back(std::move(cj));
      }
      sj["checks"] = std::move(checks);
    }
    PutInt(sj, "max_rounds", s.MaxRounds);
    steps.push_back(std::move(sj));
  }
  j["steps"] = std::move(steps);
  return j;
}

Json ToJson(const BundleApp& a) {
  Json j = Json::object();
  j["name"] = a.Name;
  j["title"] = a.Title;
  j["description"] = a.Description;
  j["brief"] = a.Brief;
  j["server"] = a.Server;
  j["database"] = a.Database;
  j["look"] = a.Look;
  PutText(j, "icon", a.Icon);
  PutText(j, "icon_tone", a.IconTone);
  // Raw bytes are not valid JSON text in general, so the image is encoded; ReadApp decodes it
  // again.
  if (!a.IconImage.empty()) j["icon_image"] = base::Base64Encode(a.IconImage);
  j["data_access"] = a.DataAccess;
  PutText(j, "data_policy", a.DataPolicy);
  if (a.DataCallRoutines) j["data_call_routines"] = true;
  j["tools"] = Strings(a.Tools);
  // These three flags tell ReadApps which archive parts must accompany the record. Each has to
  // agree with the parts really added, or the import is refused.
  if (a.Source) j["source"] = true;
  if (a.Records) j["records"] = true;
  if (a.Files) j["files"] = true;
  return j;
}

// The result holds the secrets as readable text, so the caller must seal it before it goes into an
// archive.
Json ToJson(const SealedSecrets& s) {
  Json j = Json::object();
  Json tools = Json::object();
  for (const auto& [name, fields] : s.Tools) tools[name] = StringMap(fields);
  j["tools"] = std::move(tools);
  j["vendors"] = StringMap(s.Vendors);
  Json mcp = Json::object();
  for (const auto& [name, pair] : s.MCPServers) {
    Json pj = Json::object();
    // An empty half of the pair is left out, but the server keeps its entry, possibly as {}.
    PutText(pj, "api_key", pair.APIKey);
    PutText(pj, "client_secret", pair.ClientSecret);
    mcp[name] = std::move(pj);
  }
  j["mcp_servers"] = std::move(mcp);
  return j;
}

// Overwrites the values only. The maps keep their entries and names, so a wiped object still looks
// filled and must not be used as a source of secrets.
void SealedSecrets::Wipe() {
  for (auto& [name, fields] : Tools) {
    for (auto& [k, v] : fields) crypto::detail::Wipe(v);
  }
  for (auto& [name, key] : Vendors) crypto::detail::Wipe(key);
  for (auto& [name, pair] : MCPServers) {
    crypto::detail::Wipe(pair.APIKey);
    crypto::detail::Wipe(pair.ClientSecret);
  }
}

// The overloads tie each record type to its reader, so generic code such as Reader::Json picks the
// right one from the type of its target. A new record type needs an overload here as well as a
// ToJson.
base::Result<void> FromEntry(std::string_view text, Manifest& m) { return Decode(text, m, ReadManifest); }
base::Result<void> FromEntry(std::string_view text, BundleVendor& v) { return Decode(text, v, ReadVendor); }
base::Result<void> FromEntry(std::string_view text, BundleModel& m) { return Decode(text, m, ReadModel); }
base::Result<void> FromEntry(std::string_view text, BundleMCP& s) { return Decode(text, s, ReadMCP); }
base::Result<void> FromEntry(std::string_view text, BundleAgent& a) { return Decode(text, a, ReadAgent); }
base::Result<void> FromEntry(std::string_view text, BundleBrain& b) { return Decode(text, b, ReadBrain); }
base::Result<void> FromEntry(std::string_view text, BundleTool& t) { return Decode(text, t, ReadTool); }
base::Result<void> FromEntry(std::string_view text, BundleRunbook& r) { return Decode(text, r, ReadRunbook); }
base::Result<void> FromEntry(std::string_view text, BundleApp& a) { return Decode(text, a, ReadApp); }
base::Result<void> FromEntry(std::string_view text, SealedSecrets& s) { return Decode(text, s, ReadSecrets); }

// Two spaces of indentation, non-ASCII characters written as they are, and a line end after the
// value. Bytes that are not valid UTF-8 are replaced by the replacement character; the library's
// default would be to throw.
std::string EntryText(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Positions count from 0 and are padded to three digits: 0 gives "000" and 12 gives "012". 1000
// gives "1000", so larger lists still get distinct names. ReadBundle builds the names it expects
// with the same function.
std::string EntryNumber(size_t position) { return fmt::format("{:03d}", position); }

base::Result<void> ArchiveWriter::AddJson(std::string_view name, const Json& j) {
  return zip_.Add(name, EntryText(j), true);
}

// ---- The envelope ---------------------------------------------------------------

namespace {

// Each key derivation takes 64 MiB for a noticeable fraction of a second;
// files that arrive from outside take their turn four at a time.
std::counting_semaphore<4> derivations(4);

// Runs `open` while holding one of the slots. Waiting is cut into pieces of 100 ms so that a
// cancelled context is noticed within about that time. The context is looked at only while
// waiting: once `open` has started, it runs to its end.
template <typename F>
auto Derive(const base::Context& ctx, F open) -> decltype(open()) {
  while (!derivations.try_acquire_for(std::chrono::milliseconds(100))) {
    if (auto err = ctx.Err()) return base::Fail(*err);
  }
  auto out = open();
  derivations.release();
  return out;
}

}  // namespace

// Puts kMagic in front of the sealed bytes in the clear, since that is how ReadBundle tells a
// locked file from a plain archive before it has opened anything. Sealing does not take a slot
// from `derivations`.
base::Result<std::string> LockBundle(std::string_view passphrase, std::string_view archive) {
  auto sealed = crypto::SealWithPassphrase(passphrase, archive);
  if (!sealed) return base::Fail(sealed.error());
  std::string out;
  out.reserve(kMagic.size() + sealed->size());
  out += kMagic;
  out += *sealed;
  return out;
}

base::Result<std::string> UnlockBundle(const base::Context& ctx, std::string_view file, std::string_view passphrase) {
  if (!file.starts_with(kMagic)) return base::Fail(ErrNotBundle);
  // Answered before a slot is taken, so a missing passphrase costs neither waiting nor a key
  // derivation.
  if (passphrase.empty()) return base::Fail(ErrBundleLocked);
  // Only what follows the magic was sealed, so the magic has to be cut off before opening.
  return Derive(ctx, [&] { return crypto::OpenWithPassphrase(passphrase, file.substr(kMagic.size())); });
}

// Opens secrets.bin from within an archive. It has no magic in front, so the bytes are passed on
// whole, but it shares the slots with UnlockBundle.
base::Result<std::string> OpenSecrets(const base::Context& ctx, std::string_view passphrase, std::string_view sealed) {
  return Derive(ctx, [&] { return crypto::OpenWithPassphrase(passphrase, sealed); });
}

// ---- Reading ----------------------------------------------------------------------

Bundle::~Bundle() {
  for (auto& [name, key] : Keys) crypto::detail::Wipe(key);
  for (auto& [name, pair] : MCPKeys) {
    crypto::detail::Wipe(pair.APIKey);
    crypto::detail::Wipe(pair.ClientSecret);
  }
  for (auto& [tool, fields] : Secrets) {
    for (auto& [k, v] : fields) crypto::detail::Wipe(v);
  }
}

std::string Bundle::Label(std::string_view kind, std::string_view name) const {
  // Labels are keyed by kind and name together, for example "agent:helper", so an agent and a tool
  // of the same name can have different labels. Without a label, or with an empty one, the name
  // itself is returned.
  auto it = Head.Labels.find(fmt::format("{}:{}", kind, name));
  if (it == Head.Labels.end() || it->second.empty()) return std::string(name);
  return it->second;
}

namespace {

// Overwrites a string with zeros when it goes.
struct BundleWiped {
  std::string bytes;
  ~BundleWiped() { crypto::detail::Wipe(bytes); }
};

// Gives access to the archive by entry name and applies both limits: one for each entry and one
// budget handed to every unpacking. It refers to the archive and does not own it, so the archive
// must outlive it.
class Reader {
 public:
  Reader(const ziparchive::Archive& zip, uint64_t budget) : zip_(zip), budget_(budget), total_(budget) {
    const auto& entries = zip.Entries();
    for (size_t i = 0; i < entries.size(); ++i) index_[entries[i].Name] = i;  // the later one counts
  }

  bool Has(const std::string& name) const { return index_.contains(name); }
  const std::map<std::string, size_t>& Names() const { return index_; }

  // The entry's bytes within `limit`; ErrNotBundle when it is missing,
  // declares more, unpacks to more or does not read.
  base::Result<std::string> Read(const std::string& name, uint64_t limit) {
    auto it = index_.find(name);
    if (it == index_.end()) return base::Fail(ErrNotBundle);
    // Refuses by the declared size before anything is unpacked. That size is only a claim in the
    // file, so the real bytes are counted again below.
    if (zip_.Entries()[it->second].Size > limit) return base::Fail(ErrNotBundle);
    std::string out;
    bool over = false;
    auto read = zip_.Stream(it->second, budget_, [&](std::string_view piece) -> base::Result<bool> {
      // Checked before appending, so `out` never grows past the limit: with a limit of 10 and 8
      // bytes held, a piece of 3 is refused. `over` records why the reading was cut short, as a
      // partial entry must not pass for a complete one.
      if (out.size() + piece.size() > limit) {
        over = true;
        return false;
      }
      out += piece;
      return true;
    });
    if (!read) {
      // The entry may hold private content, so the part already unpacked is overwritten before the
      // error is returned.
      crypto::detail::Wipe(out);
      // Running out of the shared budget gets its own message, because the fault lies in the
      // archive as a whole and not in this entry.
      if (base::Is(read.error(), ziparchive::ErrOverBudget)) {
        return base::Fail(Damaged(fmt::format("it unpacks to more than {} bytes in all", total_)));
      }
      return base::Fail(ErrNotBundle);
    }
    if (over) {
      crypto::detail::Wipe(out);
      return base::Fail(ErrNotBundle);
    }
    return out;
  }

  // The type of `out` selects the FromEntry overload. A decoding error is wrapped by Damaged
  // together with the entry name, while an error from Read is passed on unchanged.
  template <typename T>
  base::Result<void> Json(const std::string& name, T& out) {
    auto text = Read(name, kEntryLimit);
    if (!text) return base::Fail(text.error());
    auto decoded = FromEntry(*text, out);
    if (!decoded) {
      return base::Fail(
          Damaged(fmt::format("{} does not read as an export writes it: {}", name, decoded.error().Message())));
    }
    return {};
  }

 private:
  const ziparchive::Archive& zip_;
  ziparchive::Budget budget_;
  // The budget as first given, kept for the error message next to the one that unpacking works
  // with.
  uint64_t total_;
  // Entry name to position in the archive. A name that occurs twice has one place here, so the
  // checks and the reading see the same entry.
  std::map<std::string, size_t> index_;
};

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// The records of one list, each named as the manifest lists it.
template <typename T, typename Name>
base::Result<void> ReadList(Reader& r, std::string_view key, const std::vector<std::string>& names, std::vector<T>& out,
                            std::string_view what, Name name_of, bool (*whole)(const T&) = nullptr) {
  for (size_t i = 0; i < names.size(); ++i) {
    T record{};
    if (auto read = r.Json(fmt::format("{}/{}.json", key, EntryNumber(i)), record); !read) return read;
    // The entry is found by position, so its own name must match the manifest at that position;
    // otherwise labels and secrets, which go by the manifest's names, would attach to the wrong
    // record. `whole` is an optional further condition on the record.
    if (const std::string name = name_of(record); name != names[i] || (whole != nullptr && !whole(record))) {
      return base::Fail(
          Damaged(fmt::format("{} {} is {}, the manifest says {}", what, i + 1, Quote(name), Quote(names[i]))));
    }
    out.push_back(std::move(record));
  }
  return {};
}

base::Result<void> ReadApps(Reader& r, Bundle& b) {
  for (size_t i = 0; i < b.Head.Apps.size(); ++i) {
    const std::string base = fmt::format("apps/{}", EntryNumber(i));
    CarriedApp app;
    if (auto read = r.Json(base + ".json", app.Record); !read) return read;
    if (app.Record.Name != b.Head.Apps[i]) {
      return base::Fail(Damaged(
          fmt::format("app {} is {}, the manifest says {}", i + 1, Quote(app.Record.Name), Quote(b.Head.Apps[i]))));
    }
    // Kept files are accepted only together with records, so this combination is refused before
    // any part is unpacked.
    if (app.Record.Files && !app.Record.Records) {
      return base::Fail(
          Damaged(fmt::format("app {} has the files it keeps without its records", Quote(app.Record.Name))));
    }
    struct Part {
      const char* name;
      bool expected;
      std::string* bytes;
    };
    // build.zip is always required, while the other three depend on flags in the record. Each part
    // points at the field of `app` that receives it, so `app` may be moved only after the loop.
    for (const Part& part :
         {Part{"build.zip", true, &app.Build}, Part{"files.zip", app.Record.Files, &app.Files},
          Part{"records", app.Record.Records, &app.Records}, Part{"source.zip", app.Record.Source, &app.Source}}) {
      const std::string entry = fmt::format("{}/{}", base, part.name);
      const bool present = r.Has(entry);
      // Works in both directions: a promised part that is missing and a part that the record does
      // not mention are both errors.
      if (present != part.expected) {
        return base::Fail(Damaged(fmt::format("app {} says it has {}: {}, and it is there: {}", Quote(app.Record.Name),
                                              part.name, Bool(part.expected), Bool(present))));
      }
      if (!part.expected) continue;
      // Parts of an app have their own limit, separate from the one for JSON entries and skills,
      // but they draw on the same budget.
      auto bytes = r.Read(entry, kAppPartLimit);
      if (!bytes) return base::Fail(bytes.error());
      *part.bytes = std::move(*bytes);
    }
    b.Apps.push_back(std::move(app));
  }
  return {};
}

// Names must be unique because they serve as keys later on: two equal skills would share one entry
// in the archive, and a label or secret could not say which of two items it belongs to. The set
// holds views into `names`, which is left unchanged meanwhile.
base::Result<void> Twice(std::string_view key, const std::vector<std::string>& names) {
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (!seen.insert(n).second) return base::Fail(Damaged(fmt::format("{} lists {} twice", key, Quote(n))));
  }
  return {};
}

}  // namespace

base::Result<Bundle> ReadBundle(const base::Context& ctx, std::string_view file, std::string_view passphrase,
                                uint64_t budget) {
  // Declared first so that it outlives the archive and the reader, which work on a view of its
  // bytes, and so that the decrypted archive is overwritten on every way out.
  BundleWiped opened;
  std::string_view archive = file;
  // A file without the magic is treated as a plain archive, and its passphrase matters only if the
  // manifest announces secrets.
  if (file.starts_with(kMagic)) {
    auto unlocked = UnlockBundle(ctx, file, passphrase);
    if (!unlocked) return base::Fail(unlocked.error());
    opened.bytes = std::move(*unlocked);
    archive = opened.bytes;
  }
  auto zip = ziparchive::Archive::Open(archive);
  if (!zip) return base::Fail(ErrNotBundle);
  Reader r(*zip, budget);

  Bundle b;
  Manifest& m = b.Head;
  if (auto read = r.Json("manifest.json", m); !read) return base::Fail(read.error());
  // The format is settled before the version, because a version number says nothing in a file of
  // another kind. After the three checks only exactly kVersion remains.
  if (m.Format != kFormat) return base::Fail(ErrNotBundle);
  if (m.Version > kVersion) return base::Fail(ErrBundleTooNew);
  if (m.Version < kVersion) return base::Fail(ErrNotBundle);

  // Collects every entry name that the manifest allows. It is complete before any record is read,
  // so a surplus entry is refused before the bulk of the unpacking.
  std::set<std::string> expected{"manifest.json"};
  if (m.Secrets) expected.insert("secrets.bin");
  // Only the lists stored purely as numbered JSON entries. Skills and apps are laid out
  // differently and are handled after the loop.
  const std::vector<std::pair<std::string_view, const std::vector<std::string>*>> lists{
      {"vendors", &m.Vendors}, {"models", &m.Models}, {"mcp_servers", &m.MCPServers}, {"agents", &m.Agents},
      {"brains", &m.Brains},   {"tools", &m.Tools},   {"runbooks", &m.Runbooks}};
  for (const auto& [key, names] : lists) {
    if (auto twice = Twice(key, *names); !twice) return base::Fail(twice.error());
    for (size_t i = 0; i < names->size(); ++i) expected.insert(fmt::format("{}/{}.json", key, EntryNumber(i)));
  }
  if (auto twice = Twice("skills", m.Skills); !twice) return base::Fail(twice.error());
  if (auto twice = Twice("apps", m.Apps); !twice) return base::Fail(twice.error());
  for (size_t i = 0; i < m.Apps.size(); ++i) {
    const std::string base = fmt::format("apps/{}", EntryNumber(i));
    expected.insert(base + ".json");
    // All four names are allowed for now, because the flags that say which are due are in the
    // app's record, which has not been read yet. ReadApps makes the exact comparison.
    for (const char* part : {"build.zip", "source.zip", "records", "files.zip"}) {
      expected.insert(fmt::format("{}/{}", base, part));
    }
  }
  // Skills are stored under their names, not under a number.
  for (const std::string& s : m.Skills) expected.insert(fmt::format("skills/{}.zip", s));

  // The prefixes here must match the kinds passed to Bundle::Label. They are singular and differ
  // from the folder names: an MCP server is "mcp:..." here but lies under "mcp_servers/".
  std::set<std::string> items;
  const std::vector<std::pair<std::string_view, const std::vector<std::string>*>> kinds{
      {"vendor", &m.Vendors}, {"model", &m.Models},     {"mcp", &m.MCPServers},
      {"agent", &m.Agents},   {"brain", &m.Brains},     {"skill", &m.Skills},
      {"tool", &m.Tools},     {"runbook", &m.Runbooks}, {"app", &m.Apps}};
  for (const auto& [kind, names] : kinds) {
    for (const std::string& n : *names) items.insert(fmt::format("{}:{}", kind, n));
  }
  for (const auto& [key, label] : m.Labels) {
    if (!items.contains(key)) {
      return base::Fail(Damaged(fmt::format("it names {}, which is not an item in it", Quote(key))));
    }
    // The length counts bytes, not characters: 128 letters of two bytes each make 256 and are
    // refused. A label of nothing but white space is refused too, since Label would return it in
    // place of the name.
    if (base::TrimSpace(label).empty() || label.size() > 255) {
      return base::Fail(Damaged(fmt::format("{} has no name a person can read", Quote(key))));
    }
  }
  for (const auto& [name, at] : r.Names()) {
    // Zip tools may add entries for folders, whose names end in a slash; they carry no content and
    // are passed over.
    if (name.ends_with("/")) continue;
    if (!expected.contains(name)) {
      return base::Fail(Damaged(fmt::format("it holds {}, which an export never contains", Quote(name))));
    }
  }

  // Gives the name that the manifest lists for a record. Agents do not use it, because the
  // manifest lists them by Key.
  auto same = [](const auto& record) -> std::string { return record.Name; };
  if (auto read = ReadList(r, "vendors", m.Vendors, b.Vendors, "vendor", same); !read) return base::Fail(read.error());
  // A model's name that is not its vendor, "/" and its key is as wrong as another name.
  if (auto read = ReadList(
          r, "models", m.Models, b.Models, "model", same,
          +[](const BundleModel& md) { return md.Name == fmt::format("{}/{}", md.Vendor, md.ModelKey); });
      !read) {
    return base::Fail(read.error());
  }
  if (auto read = ReadList(r, "mcp_servers", m.MCPServers, b.MCPs, "MCP server", same); !read) {
    return base::Fail(read.error());
  }
  if (auto read =
          ReadList(r, "agents", m.Agents, b.Agents, "agent", [](const BundleAgent& a) -> std::string { return a.Key; });
      !read) {
    return base::Fail(read.error());
  }
  if (auto read = ReadList(r, "brains", m.Brains, b.Brains, "brain", same); !read) return base::Fail(read.error());
  for (const std::string& s : m.Skills) {
    auto bytes = r.Read(fmt::format("skills/{}.zip", s), kEntryLimit);
    if (!bytes) return base::Fail(bytes.error());
    // The bytes are kept without being opened here. Assigning by name cannot overwrite an earlier
    // skill, since duplicates were refused above.
    b.Skills[s] = std::move(*bytes);
  }
  if (auto read = ReadList(r, "tools", m.Tools, b.Tools, "tool", same); !read) return base::Fail(read.error());
  if (auto read = ReadList(r, "runbooks", m.Runbooks, b.Runbooks, "runbook", same); !read) {
    return base::Fail(read.error());
  }
  if (auto read = ReadApps(r, b); !read) return base::Fail(read.error());

  // An archive without secrets is complete here and needs no passphrase. A secrets.bin that the
  // manifest does not announce was already refused as an unexpected entry.
  if (!m.Secrets) return b;
  // Read before the passphrase is looked at, so a missing entry is reported as damage and nobody
  // is asked for a passphrase that could not help. The costly key derivation comes last, after
  // everything else has been accepted.
  auto sealed = r.Read("secrets.bin", kEntryLimit);
  if (!sealed) return base::Fail(sealed.error());
  if (passphrase.empty()) return base::Fail(ErrBundleLocked);
  auto plain = OpenSecrets(ctx, passphrase, *sealed);
  if (!plain) return base::Fail(plain.error());
  BundleWiped text{std::move(*plain)};
  SealedSecrets secrets;
  // Overwrites `secrets` on every return below. It is declared after `secrets` and therefore
  // destroyed before it, while the strings still exist.
  struct WipeSecrets {
    SealedSecrets& s;
    ~WipeSecrets() { s.Wipe(); }
  } wipe{secrets};
  // The decoder's own message is left out here, unlike in Reader::Json, so the error carries a
  // fixed text only.
  if (!FromEntry(text.bytes, secrets)) return base::Fail(Damaged("its passwords do not read as an export writes them"));
  const std::set<std::string> tools(m.Tools.begin(), m.Tools.end());
  const std::set<std::string> vendors(m.Vendors.begin(), m.Vendors.end());
  const std::set<std::string> servers(m.MCPServers.begin(), m.MCPServers.end());
  // Each secret must belong to an item that the manifest lists. The reverse is not demanded: a
  // tool, vendor or server without a secret is accepted.
  for (const auto& [name, fields] : secrets.Tools) {
    if (!tools.contains(name)) {
      return base::Fail(Damaged(fmt::format("it holds passwords for {}, which is not a tool in it", Quote(name))));
    }
  }
  for (const auto& [name, key] : secrets.Vendors) {
    if (!vendors.contains(name)) {
      return base::Fail(Damaged(fmt::format("it holds a key for {}, which is not a vendor in it", Quote(name))));
    }
  }
  for (const auto& [name, pair] : secrets.MCPServers) {
    if (!servers.contains(name)) {
      return base::Fail(
          Damaged(fmt::format("it holds a secret for {}, which is not an MCP server in it", Quote(name))));
    }
  }
  // Copied, so that the originals stay in `secrets` for its guard to overwrite; the copies are
  // overwritten by the destructor of Bundle.
  b.Secrets = secrets.Tools;
  b.Keys = secrets.Vendors;
  b.MCPKeys = secrets.MCPServers;
  return b;
}

}  // namespace kuv::app::transfer
