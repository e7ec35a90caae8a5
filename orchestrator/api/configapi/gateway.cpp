// The Gateway's screen and its three settings kept on its agent record:
// which model reads attached files, which transcribes speech, and when a
// conversation is compacted. Each save changes its own setting only.
#include <fmt/format.h>

#include "api/configapi/confighandlers.h"
#include "app/turninputs.h"
#include "base/json.h"
#include "model/config_records.h"

namespace kuv::api::configapi {
namespace {

// Gives an empty string both for an unset id and for an id the map does not hold, so a row can be
// built without checking either case first.
std::string NameOf(const std::map<int64_t, std::string>& names, const std::optional<int64_t>& id) {
  if (!id) return "";
  auto found = names.find(*id);
  return found == names.end() ? "" : found->second;
}

// One agent as the screen lists it, used for the Gateway's own row and for the others. Tools go
// out as a count, 0 when the record has none set, and empty settings go out as null.
base::Json AgentRow(const model::Agent& a, const std::map<int64_t, std::string>& names) {
  return base::Json{{"id", a.ID},
                    {"key", a.Key},
                    {"name", a.Name},
                    {"model_name", NameOf(names, a.ModelID)},
                    {"tools", a.Tools ? a.Tools->size() : 0},
                    {"reasoning", a.Reasoning},
                    {"settings", a.Settings.empty() ? base::Json(nullptr) : base::Json(a.Settings)},
                    {"status", a.Status}};
}

// Gives an empty array when the record has no rules set, so FilesForm sends a list either way.
// GatewayScreen builds its rules itself because it adds each model's name.
base::Json RulesOf(const model::Agent& a) {
  base::Json rules = base::Json::array();
  if (a.FileRules) {
    for (const auto& r : *a.FileRules) rules.push_back(model::ToJson(r));
  }
  return rules;
}

}  // namespace

// When this returns nothing it has already answered the store's error, so a caller must return at
// once and write nothing more.
std::optional<model::Agent> ConfigHandlers::Gateway(Request& req, Response& res) {
  auto gw = d.Agents.GatewayAgent(req.Ctx, guard::WorkspaceOf(req));
  if (!gw) {
    WriteStoreError(res, d.Log, gw.error());
    return std::nullopt;
  }
  return std::move(*gw);
}

// The last step of the three saves. It expects the record that Gateway read with one setting
// replaced, and hands the whole record to ChangeGateway. A success is answered 204 with no body.
void ConfigHandlers::SaveGateway(Request& req, Response& res, model::Agent& gw) {
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  if (auto r = d.Agents.ChangeGateway(req.Ctx, gw, *actor); !r) return WriteStoreError(res, d.Log, r.error());
  res.Write(http::status::no_content, "");
}

// One pass over the workspace's agents splits them in two: the one whose key is app::kGatewayKey
// fills the three settings and its own row, and the rest go into the list of other agents.
void ConfigHandlers::GatewayScreen(Request& req, Response& res) {
  auto agents = d.Agents.AgentList(req.Ctx, guard::WorkspaceOf(req));
  if (!agents) return WriteStoreError(res, d.Log, agents.error());
  const auto names = ModelNames(req);
  // These starting values are what the answer carries when the list holds no Gateway: no rules, no
  // audio model, the default offer percent and a null gateway row.
  base::Json files = {{"rules", base::Json::array()}};
  base::Json audio = {{"model_id", nullptr}, {"model_name", ""}};
  base::Json compacting = {{"offer_percent", d.CompactOfferDefault},
                           {"offer_is_default", true},
                           {"auto_percent", nullptr},
                           {"model_id", nullptr},
                           {"model_name", ""}};
  base::Json gateway_row = nullptr;
  base::Json others = base::Json::array();
  for (const auto& a : *agents) {
    if (a.Key != app::kGatewayKey) {
      others.push_back(AgentRow(a, names));
      continue;
    }
    gateway_row = AgentRow(a, names);
    if (a.FileRules) {
      for (const auto& r : *a.FileRules) {
        files["rules"].push_back(
            base::Json{{"types", r.Types}, {"model_id", r.ModelID}, {"model_name", NameOf(names, r.ModelID)}});
      }
    }
    audio = {{"model_id", Nullable(a.AudioModelID)}, {"model_name", NameOf(names, a.AudioModelID)}};
    const auto& c = a.Compacting;
    // The percent in force and where it comes from are sent apart. With a default of 70 and
    // nothing stored, this gives 70 and offer_is_default true; with 70 stored, it gives 70 and
    // false.
    compacting = {{"offer_percent", c.OfferPercent.value_or(d.CompactOfferDefault)},
                  {"offer_is_default", !c.OfferPercent},
                  {"auto_percent", Nullable(c.AutoPercent)},
                  {"model_id", Nullable(c.ModelID)},
                  {"model_name", NameOf(names, c.ModelID)}};
  }
  WriteJSON(res, http::status::ok,
            base::Json{{"files", std::move(files)},
                       {"audio", std::move(audio)},
                       {"compacting", std::move(compacting)},
                       {"gateway", std::move(gateway_row)},
                       {"agents", std::move(others)}});
}

// The rules are read and checked before the record is fetched, so a refused body never reaches the
// store's Gateway record.
void ConfigHandlers::PutGatewayFiles(Request& req, Response& res) {
  base::Json rules_json;
  if (!DecodeJSON(req, res, JsonFields().Value("rules", rules_json))) return;
  std::optional<std::vector<model::FileRule>> rules;
  if (!ReadFileRules(rules_json, rules)) {
    return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  }
  if (rules) {
    if (auto problems = CheckFileRules(req, *rules); !problems.empty()) return WriteFieldErrors(res, problems);
  }
  auto gw = Gateway(req, res);
  if (!gw) return;
  // Rules that ReadFileRules left unset keep the stored ones, though the save still runs. An empty
  // list is a value and replaces them.
  if (rules) gw->FileRules = std::move(rules);
  SaveGateway(req, res, *gw);
}

// The id is stored as decoded, so an unset one clears the stored audio model.
void ConfigHandlers::PutGatewayAudio(Request& req, Response& res) {
  std::optional<int64_t> model_id;
  if (!DecodeJSON(req, res, JsonFields().OptInt("model_id", model_id))) return;
  if (auto problems = CheckAudioModel(req, model_id); !problems.empty()) return WriteFieldErrors(res, problems);
  auto gw = Gateway(req, res);
  if (!gw) return;
  gw->AudioModelID = model_id;
  SaveGateway(req, res, *gw);
}

// The two percents and the model are replaced together. A value the body leaves out is not carried
// over from the stored record, so a caller has to send all that it wants kept.
void ConfigHandlers::PutGatewayCompacting(Request& req, Response& res) {
  model::Compacting c;
  if (!DecodeJSON(req, res,
                  JsonFields()
                      .OptInt("offer_percent", c.OfferPercent)
                      .OptInt("auto_percent", c.AutoPercent)
                      .OptInt("model_id", c.ModelID))) {
    return;
  }
  FieldErrors problems;
  // Both percents follow one rule: unset passes, 1 and 100 pass, 0 and 101 do not. Problems are
  // gathered by field, so one answer can name both percents and the model.
  for (auto [key, value] : {std::pair{"offer_percent", c.OfferPercent}, std::pair{"auto_percent", c.AutoPercent}}) {
    if (value && (*value < 1 || *value > 100)) problems[key] = "must be a whole number from 1 to 100";
  }
  // An unset model skips the lookup. One that is set must be found in this workspace and be of
  // type chat; a speech model is refused with its key and type in the sentence.
  if (c.ModelID) {
    auto m = d.AI.ModelByID(req.Ctx, guard::WorkspaceOf(req), *c.ModelID);
    if (!m) {
      problems["model_id"] = "no such model";
    } else if (m->Type != "chat") {
      problems["model_id"] = fmt::format("must be a model that writes; {} is a {} model", m->ModelKey, m->Type);
    }
  }
  if (!problems.empty()) return WriteFieldErrors(res, problems);
  auto gw = Gateway(req, res);
  if (!gw) return;
  gw->Compacting = c;
  SaveGateway(req, res, *gw);
}

// Offers chat models only, the stored rules beside them. The record is read first, so its failure
// is answered before the choices are looked up.
void ConfigHandlers::FilesForm(Request& req, Response& res) {
  auto gw = Gateway(req, res);
  if (!gw) return;
  auto models = ModelChoices(req, {"chat"});
  if (!models) return WriteStoreError(res, d.Log, models.error());
  WriteJSON(res, http::status::ok, base::Json{{"rules", RulesOf(*gw)}, {"models", std::move(*models)}});
}

// Built like FilesForm, but the choices are models of type stt.
void ConfigHandlers::AudioForm(Request& req, Response& res) {
  auto gw = Gateway(req, res);
  if (!gw) return;
  auto models = ModelChoices(req, {"stt"});
  if (!models) return WriteStoreError(res, d.Log, models.error());
  WriteJSON(res, http::status::ok,
            base::Json{{"model_id", Nullable(gw->AudioModelID)}, {"models", std::move(*models)}});
}

// Sends the stored percent, null when unset, next to the default, so the form can tell an unset
// percent from one that happens to equal the default. GatewayScreen merges the two instead.
void ConfigHandlers::CompactingForm(Request& req, Response& res) {
  auto gw = Gateway(req, res);
  if (!gw) return;
  auto models = ModelChoices(req, {"chat"});
  if (!models) return WriteStoreError(res, d.Log, models.error());
  const auto& c = gw->Compacting;
  WriteJSON(res, http::status::ok,
            base::Json{{"offer_percent", Nullable(c.OfferPercent)},
                       {"default_offer_percent", d.CompactOfferDefault},
                       {"auto_percent", Nullable(c.AutoPercent)},
                       {"model_id", Nullable(c.ModelID)},
                       {"models", std::move(*models)}});
}

}  // namespace kuv::api::configapi
