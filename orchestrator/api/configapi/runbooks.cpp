// /v1/runbooks: where an administrator writes runbooks. The list rows, the
// form the console draws (with every tool's arguments and the answer fields
// a check can test), one save behind creation and update, and deletion.
#include <set>

#include <nlohmann/json.hpp>

#include "api/configapi/confighandlers.h"
#include "app/runbooks.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "model/content.h"

namespace kuv::api::configapi {
namespace {

// Whether every key of the object is one of `keys`.
bool OnlyKeys(const base::Json& object, std::initializer_list<std::string_view> keys) {
  // Anything but an object fails, so a list item that is null, a string or a number is refused
  // before its keys are looked at.
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

// A null list passes as an empty one, which lets a field be left out. The inner check runs only
// after the item's own keys have passed, so it may count on being given an object.
bool EachOnly(const base::Json& list, std::initializer_list<std::string_view> keys,
              const std::function<bool(const base::Json&)>& inner = nullptr) {
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (!OnlyKeys(item, keys)) return false;
    if (inner && !inner(item)) return false;
  }
  return true;
}

// The steps of a save as sent: no key the request does not have.
bool StepsShaped(const base::Json& steps) {
  // Goes down three levels: steps, then their tools and checks, then the conditions of a check. A
  // step with a title and tools passes; one with a title and a "note" fails. What is inside
  // skills, preset and arguments is not looked at here.
  return EachOnly(steps, {"title", "instructions", "tools", "skills", "checks", "max_rounds"}, [](const base::Json& s) {
    // A key the step lacks reads as null, which EachOnly accepts, so an absent list of tools or
    // checks is not an error.
    auto at = [&](const char* k) { return s.contains(k) ? s.at(k) : base::Json(); };
    return EachOnly(at("tools"), {"name", "preset"}) &&
           EachOnly(at("checks"), {"kind", "tool", "arguments", "conditions"}, [](const base::Json& c) {
             return EachOnly(c.contains("conditions") ? c.at("conditions") : base::Json(), {"field", "is", "value"});
           });
  });
}

// Appends to the vector as it goes, so items read before a bad one stay in it after a false. The
// caller has to discard the result then, as SaveRunbook does when its ok flag is false.
template <typename T>
bool ReadList(const base::Json& list, std::vector<T>& into) {
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    T v;
    if (!model::FromJson(item, v)) return false;
    into.push_back(std::move(v));
  }
  return true;
}

}  // namespace

// The arguments of an input schema, in the order its text writes them.
base::Json ArgumentsOf(std::string_view input_schema) {
  // Blank text, text that does not parse and JSON that is not an object all give an empty list
  // rather than an error, so one odd schema does not fail the whole form.
  base::Json out = base::Json::array();
  if (base::TrimSpace(input_schema).empty()) return out;
  auto parsed = base::ParseJson(input_schema);  // keeps the written order
  if (!parsed || !parsed->is_object()) return out;
  // The required names stand in a list of their own beside the properties, so they are gathered
  // first and looked up for each argument below.
  std::set<std::string> required;
  if (auto r = parsed->find("required"); r != parsed->end() && r->is_array()) {
    for (const auto& n : *r) {
      if (n.is_string()) required.insert(n.get<std::string>());
    }
  }
  auto props = parsed->find("properties");
  if (props == parsed->end() || !props->is_object()) return out;
  for (const auto& [name, value] : props->items()) {
    if (!value.is_object()) break;
    std::string type;
    // A type may be one name or a list of names. From a list the first name other than "null" is
    // taken: ["null", "integer"] gives "integer". With no type, or only "null", it stays empty.
    if (auto t = value.find("type"); t != value.end()) {
      if (t->is_string()) {
        type = t->get<std::string>();
      } else if (t->is_array()) {
        for (const auto& x : *t) {
          if (x.is_string() && x.get<std::string>() != "null") {
            type = x.get<std::string>();
            break;
          }
        }
      }
    }
    std::string description;
    if (auto dsc = value.find("description"); dsc != value.end()) {
      if (!dsc->is_string()) break;
      description = dsc->get<std::string>();
    }
    base::Json arg = base::Json::object();
    arg["name"] = name;
    arg["type"] = type;
    if (!description.empty()) arg["description"] = description;
    arg["required"] = required.contains(name);
    out.push_back(std::move(arg));
  }
  return out;
}

// Rows carry a count of steps instead of the steps themselves. The model names are fetched once
// for the whole list.
void ConfigHandlers::ListRunbooks(Request& req, Response& res) {
  auto all = d.Runbooks->RunbookList(req.Ctx, guard::WorkspaceOf(req));
  if (!all) return WriteStoreError(res, d.Log, all.error());
  const std::map<int64_t, std::string> names = ModelNames(req);
  base::Json rows = base::Json::array();
  for (const auto& rb : *all) {
    std::string model_name;
    // A runbook without a model, or whose model id has no name in the map, shows an empty name.
    if (rb.ModelID) {
      if (auto it = names.find(*rb.ModelID); it != names.end()) model_name = it->second;
    }
    // The time is taken from the runbook's own JSON form, so the list writes it just as the full
    // record does.
    rows.push_back(base::Json{{"id", rb.ID},
                              {"name", rb.Name},
                              {"steps", rb.Steps.size()},
                              {"model_name", model_name},
                              {"status", rb.Status},
                              {"updated_at", model::ToJson(rb)["updated_at"]},
                              {"updated_by_name", rb.UpdatedByName}});
  }
  WriteJSON(res, http::status::ok, rows);
}

// Serves the form for a new runbook and for an existing one. The route's "id" parameter tells them
// apart: without it "runbook" stays null, with it the stored runbook must be found or its error is
// the answer.
void ConfigHandlers::RunbookForm(Request& req, Response& res) {
  const int64_t ws = guard::WorkspaceOf(req);
  base::Json body = base::Json::object();
  body["runbook"] = nullptr;
  if (req.Params.contains("id")) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto rb = d.Runbooks->RunbookByID(req.Ctx, ws, *id);
    if (!rb) return WriteStoreError(res, d.Log, rb.error());
    body["runbook"] = model::ToJson(*rb);
  }
  auto models = ModelChoices(req, {"chat"});
  if (!models) return WriteStoreError(res, d.Log, models.error());
  body["models"] = std::move(*models);
  auto gateway = d.Runbooks->GatewayModel(req.Ctx, ws, guard::ClaimsFrom(req)->UserID);
  if (!gateway) return WriteStoreError(res, d.Log, gateway.error());
  body["gateway_model_id"] = *gateway;
  // ToolChoices builds each choice and passes it to this function, which adds what a step's editor
  // needs: the tool's arguments, whether it only reads, and the answer fields a check can test.
  auto tools =
      ToolChoices(req, ws, [](const model::Tool& t, const std::optional<tool::Schema>& schema, base::Json& choice) {
        base::Json answer_fields = base::Json::array();
        if (schema) {
          // A vector and a search keep the fields in the order the schema declares them, each
          // once. The pairs (title, url) and (title, empty) give title, url.
          std::vector<std::string> seen;
          for (const auto& shown : schema->Shown.Answered) {
            for (const std::string& f : {shown.Field, shown.With}) {
              if (!f.empty() && std::find(seen.begin(), seen.end(), f) == seen.end()) seen.push_back(f);
            }
          }
          for (const auto& f : seen) answer_fields.push_back(f);
        }
        choice["arguments"] = ArgumentsOf(t.InputSchema);
        choice["read_only"] = t.Risk == tool::kReadOnly;
        choice["answer_fields"] = std::move(answer_fields);
      });
  if (!tools) return WriteStoreError(res, d.Log, tools.error());
  body["tools"] = std::move(*tools);
  // This one adds its parts to the body itself, so only a failure comes back.
  if (auto r = KnowledgeChoices(req, ws, body); !r) return WriteStoreError(res, d.Log, r.error());
  WriteJSON(res, http::status::ok, body);
}

// Works in a fixed order: decode, check the shape, ask for problems, then find the actor and
// write. An id of 0 means a new runbook. Nothing is stored until every check has passed.
void ConfigHandlers::SaveRunbook(Request& req, Response& res, int64_t id, bool check_only) {
  std::string name, goal, status;
  // Kept as raw JSON so that a field left out and one sent as null are both null here, and so that
  // shapes can be checked before anything is converted.
  base::Json model_id, settings, inputs, brains, steps;
  bool reasoning = false;
  if (!DecodeJSON(req, res,
                  JsonFields()
                      .Text("name", name)
                      .Text("goal", goal)
                      .Value("model_id", model_id)
                      .Bool("reasoning", reasoning)
                      .Value("settings", settings)
                      .Text("status", status)
                      .Value("inputs", inputs)
                      .Value("brains", brains)
                      .Value("steps", steps))) {
    return;
  }
  model::Runbook rb;
  rb.ID = id;
  rb.WorkspaceID = guard::WorkspaceOf(req);
  rb.Name = name;
  rb.Goal = goal;
  rb.Reasoning = reasoning;
  // Only the exact word "disabled" disables; any other text, and no status at all, gives "active".
  rb.Status = status == "disabled" ? "disabled" : "active";
  // The order matters. StepsShaped and EachOnly see the raw JSON before ReadList turns it into
  // records, so a key the request does not have is refused before conversion. The first failure
  // stops the rest.
  bool ok = (model_id.is_null() || model_id.is_number_integer()) && StepsShaped(steps) &&
            EachOnly(inputs, {"key", "label", "type", "required", "help", "choices"}) && ReadList(inputs, rb.Inputs) &&
            ReadList(steps, rb.Steps) && (brains.is_null() || brains.is_array());
  if (ok && model_id.is_number_integer()) rb.ModelID = model_id.get<int64_t>();
  if (ok && !settings.is_null()) {
    ok = settings.is_object();
    for (const auto& [key, value] : ok ? settings.items() : base::Json::object().items()) {
      if (!value.is_string()) {
        ok = false;
        break;
      }
      rb.Settings[key] = value.get<std::string>();
    }
  }
  // Brains must be a list of whole numbers; a single other item makes the entire body malformed.
  if (ok && brains.is_array()) {
    for (const auto& b : brains) {
      if (!b.is_number_integer()) {
        ok = false;
        break;
      }
      rb.Brains.push_back(b.get<int64_t>());
    }
  }
  if (!ok) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");

  // Two kinds of failure are kept apart: the outer one means the check could not be made, the
  // inner map holds the sentences about the runbook by field.
  auto problems = d.Runbooks->Problems(req.Ctx, rb.WorkspaceID, rb);
  if (!problems) return WriteStoreError(res, d.Log, problems.error());
  // A check answers 200 even when there are problems, since finding them is its result. It leaves
  // before an actor is looked up or anything is stored.
  if (check_only) {
    base::Json fields = base::Json::object();
    for (const auto& [key, text] : *problems) fields[key] = text;
    return WriteJSON(res, http::status::ok, base::Json{{"fields", std::move(fields)}});
  }
  if (!problems->empty()) return WriteFieldErrors(res, *problems);
  auto actor = guard::ActingOr(d.Rights, req, res);
  if (!actor) return;
  app::Runbooks& runbooks = *d.Runbooks;
  // For a new runbook rb.ID is still 0 at this point. The read just below uses rb.ID, so
  // AddRunbook has to put the new id into rb.
  auto saved = id != 0 ? runbooks.ChangeRunbook(req.Ctx, rb, *actor) : runbooks.AddRunbook(req.Ctx, rb, *actor);
  if (!saved) return WriteSaveError(res, d.Log, saved.error(), "name", "another runbook already has this name");
  // Read back so that the answer shows the runbook as it is stored, not as it was sent. Creation
  // answers 201, a change 200.
  auto stored = runbooks.RunbookByID(req.Ctx, rb.WorkspaceID, rb.ID);
  if (!stored) return WriteStoreError(res, d.Log, stored.error());
  WriteJSON(res, id != 0 ? http::status::ok : http::status::created, model::ToJson(*stored));
}

// The 0 is SaveRunbook's mark for a new runbook, so an id from a path must not be 0 to count as a
// change.
void ConfigHandlers::CreateRunbook(Request& req, Response& res) { SaveRunbook(req, res, 0); }

// The editor's check beside each step: the save's own checks of the body,
// answered as the sentences by request path; a name taken by another
// runbook is found only on save.

void ConfigHandlers::UpdateRunbook(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  SaveRunbook(req, res, *id);
}

void ConfigHandlers::DeleteRunbook(Request& req, Response& res) {
  auto id = PathID(req, res, "id");
  if (!id) return;
  // The workspace goes with the id, so the removal is asked for within the caller's own workspace.
  // Success has no body.
  if (auto r = d.Runbooks->RemoveRunbook(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
    return WriteStoreError(res, d.Log, r.error());
  }
  res.Write(http::status::no_content, "");
}

}  // namespace kuv::api::configapi
