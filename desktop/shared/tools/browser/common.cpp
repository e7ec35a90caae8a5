// The shared steps of the actions: reading argument records, page
// scripts through the automation object, and snapshots.
#include <fmt/format.h>

#include "base/text.h"
#include "shared/browser/inject.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/browser.h"

namespace kuv::desktop::tools {

namespace {

// Reads the arguments of the actions and carries out the page steps they share. The field readers
// keep three cases apart: a wrong shape gives an unset Field, a member that is absent or null
// gives a Field holding nothing, and otherwise the Field holds the value. Scripts and snapshots go
// through EvaluateInPage, which puts the automation object into the page when it is not there.
// Failures travel as base::Result until a function that answers the call turns them into a
// ToolResult or leaves the missing part out.
const Json* Member(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// An argument left out: a field that is there and holds nothing, made in
// place (copying an empty optional copies its unset value, which g++ 12
// at -O2 warns of).
template <class T>
Field<T> LeftOut() {
  Field<T> field;
  field.emplace();
  return field;
}

}  // namespace

// An empty or blank string counts as given and is returned untrimmed; what a blank means is left
// to the caller.
Field<std::string> TextField(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const Json* v = Member(args, key);
  if (v == nullptr) return LeftOut<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

Field<bool> FlagField(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const Json* v = Member(args, key);
  if (v == nullptr) return LeftOut<bool>();
  if (!v->is_boolean()) return std::nullopt;
  return std::optional<bool>(v->get<bool>());
}

// Whole numbers are taken too and become doubles.
Field<double> NumberField(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const Json* v = Member(args, key);
  if (v == nullptr) return LeftOut<double>();
  if (!v->is_number()) return std::nullopt;
  return std::optional<double>(v->get<double>());
}

// A number stored as floating point is refused even when it is whole, so 2.0 is no count, and
// neither is -1.
Field<uint64_t> CountField(const Json& args, std::string_view key, uint64_t most) {
  if (!args.is_object()) return std::nullopt;
  const Json* v = Member(args, key);
  if (v == nullptr) return LeftOut<uint64_t>();
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > most) return std::nullopt;
    return std::optional<uint64_t>(n);
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::optional<uint64_t>(v->get<uint64_t>());
  return std::nullopt;
}

// Left out and empty both give an empty list here, so a caller cannot tell them apart. One element
// that is no string refuses the whole list.
std::optional<std::vector<std::string>> TextList(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::vector<std::string>();
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string JsonQuote(std::string_view text) {
  try {
    // Strict dumping throws on text that is not valid UTF-8; the caller then gets an empty literal
    // instead of an exception.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return "\"\"";
  }
}

// The result already has its quotes, so it can be set into a script as a string literal. " e12 "
// gives "aria-ref=e12", quotes included.
std::string TargetSelector(std::string_view target) {
  std::string_view t = base::TrimSpace(target);
  // The size check matters: for "e" alone all_of would look at no characters and answer true.
  bool ref =
      t.size() > 1 && t[0] == 'e' && std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
  return JsonQuote(ref ? fmt::format("aria-ref={}", t) : std::string(t));
}

// Nothing means that the script did not throw. Otherwise the exception's description is preferred
// to the general text, and a fixed sentence stands in when neither is a string.
std::optional<std::string> ExceptionText(const Json& answer) {
  if (!answer.is_object() || !answer.contains("exceptionDetails")) return std::nullopt;
  const Json& d = answer["exceptionDetails"];
  std::string text = "the page threw something with no description";
  if (const Json* e = d.is_object() ? Member(d, "exception") : nullptr;
      e != nullptr && e->is_object() && e->contains("description") && (*e)["description"].is_string()) {
    text = (*e)["description"].get<std::string>();
  } else if (d.is_object() && d.contains("text") && d["text"].is_string()) {
    text = d["text"].get<std::string>();
  }
  // The description of an Error goes on with its stack, so only the first line is kept: "Error:
  // x\n    at ..." gives "Error: x".
  if (auto nl = text.find('\n'); nl != std::string::npos) {
    text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// The body is that of an async function whose parameter s is the automation object, so it must use
// return to give a value and may use await.
base::Result<Json> EvaluateInPage(const PageHandle& page, const std::string& body) {
  auto evaluate = [&](const std::string& expression, bool by_value) {
    return browser::CdpCallTimed(page.Connection, "Runtime.evaluate",
                                 Json{{"expression", expression}, {"returnByValue", by_value}, {"awaitPromise", true}},
                                 page.SessionId);
  };
  // Asked on each call, because a new document starts without the object.
  auto present = evaluate("typeof window.__kuvInjected", true);
  if (!present) return base::Fail(present.error());
  if (present->value("/result/value"_json_pointer, std::string()) != "object") {
    auto put = browser::CdpCallTimed(page.Connection, "Runtime.evaluate",
                                     Json{{"expression", browser::InjectedScriptSource()}, {"returnByValue", false}},
                                     page.SessionId);
    if (!put)
      return base::Fail(fmt::format("the page would not take the automation script: {}", put.error().Message()));
    if (auto e = ExceptionText(*put))
      return base::Fail(fmt::format("the page would not take the automation script: {}", *e));
  }
  // The doubled braces are literal ones for fmt. Braces inside the body are not read as format,
  // since the body is an argument.
  auto run = evaluate(fmt::format("(async (s) => {{ {} }})(window.{})", body, "__kuvInjected"), true);
  if (!run) return base::Fail(run.error());
  if (auto e = ExceptionText(*run)) return base::Fail(*e);
  if (run->is_object() && run->contains("result") && (*run)["result"].is_object()) {
    const Json& r = (*run)["result"];
    if (auto v = r.find("value"); v != r.end()) return *v;
  }
  // A script that returns undefined has no "value" in its result, and that is answered as null.
  return Json(nullptr);
}

// Without a target the whole body is taken. When the target matches nothing the result is a JSON
// null and not an error, so callers have to check for it.
base::Result<Json> AriaSnapshot(const PageHandle& page, std::optional<uint32_t> depth, std::string_view target,
                                bool boxes) {
  std::string_view t = base::TrimSpace(target);
  std::string element = t.empty()
                            ? std::string("document.body")
                            : fmt::format("s.querySelector(s.parseSelector({}), document, true)", TargetSelector(t));
  Json options{{"mode", "ai"}};
  if (depth) options["depth"] = *depth;
  if (boxes) options["boxes"] = true;
  return EvaluateInPage(
      page, fmt::format("const el = {}; return el ? s.ariaSnapshot(el, {}) : null;", element, options.dump()));
}

Json AddSnapshotField(Json answer, const Json& snapshot) {
  // Only an object can take the field; setting a key on a list or a string would throw.
  if (!answer.is_object()) return answer;
  std::string text = snapshot.is_string() ? snapshot.get<std::string>() : std::string();
  if (text.size() > kSnapshotBytes) {
    // The text is longer than the limit, so text[cut] is a valid index from the start.
    size_t cut = kSnapshotBytes;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    text.resize(cut);
    answer["snapshot_complete"] = false;
  }
  answer["snapshot"] = std::move(text);
  return answer;
}

ToolResult AnswerWithSnapshot(Json answer, const PageHandle& page) {
  auto snapshot = AriaSnapshot(page, std::nullopt, "", false);
  // The action itself is already done, so a snapshot that fails does not turn it into a failure;
  // the answer just goes without one.
  if (!snapshot) return ToolResult::Success(std::move(answer));
  return ToolResult::Success(AddSnapshotField(std::move(answer), *snapshot));
}

ToolResult ReportPage(const PageHandle& page) {
  auto where = EvaluateInPage(page, "return {url: location.href, title: document.title};");
  if (!where) return ToolResult::Failed(where.error().Message());
  return AnswerWithSnapshot(std::move(*where), page);
}

// Asks the browser about the target and runs no script in the page. A title or address that is
// missing comes back empty.
base::Result<std::pair<std::string, std::string>> PageInfo(const PageHandle& page) {
  auto info = browser::CdpCallTimed(page.Connection, "Target.getTargetInfo", Json{{"targetId", page.TargetId}});
  if (!info) return base::Fail(info.error());
  auto text = [&](const char* key) {
    const Json* t = info->is_object() ? Member(*info, "targetInfo") : nullptr;
    if (t == nullptr || !t->is_object()) return std::string();
    auto it = t->find(key);
    return it != t->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return std::make_pair(text("title"), text("url"));
}

ToolResult ListTabs(int64_t conversation, std::optional<std::string> note) {
  CurrentToolConnection();
  auto tabs = browser::PageRegistry::Process().ConversationTabs(conversation);
  Json list = Json::array();
  for (size_t i = 0; i < tabs.Pages.size(); ++i) {
    auto info = PageInfo(tabs.Pages[i]);
    // A tab whose details cannot be read stays in the list with empty texts, so the indexes still
    // match the registry's.
    list.push_back(Json{{"index", i},
                        {"current", i == tabs.Current},
                        {"title", info ? info->first : std::string()},
                        {"url", info ? info->second : std::string()}});
  }
  Json content{{"tabs", std::move(list)}};
  if (note) content["note"] = std::move(*note);
  return ToolResult::Success(std::move(content));
}

std::optional<Prompt> PagePrompt(const PageHandle& page) {
  if (!page.Record) return std::nullopt;
  browser::PendingInteraction waiting;
  {
    std::lock_guard lock(page.Record->Lock());
    // Copied under the lock, so that the texts below are built without holding it.
    waiting = page.Record->Content().Waiting;
  }
  if (std::holds_alternative<browser::FileChooser>(waiting)) return Prompt{"a file chooser", "file_upload"};
  if (const auto* d = std::get_if<browser::Dialog>(&waiting)) {
    return Prompt{fmt::format("a {} dialog saying {}", d->Type, JsonQuote(d->Message)), "handle_dialog"};
  }
  return std::nullopt;
}

}  // namespace kuv::desktop::tools
