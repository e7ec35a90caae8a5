// How every app-building tool reads its arguments, shapes its answers and
// refusals, and tells the agent what became of a run.
#include <fmt/format.h>

#include "apprunner/smoke.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"
#include "tools/apptools/apptools.h"
#include "workshop/build.h"
#include "workshop/refused.h"

namespace kuv::tools::apptools {

// The JSON library finds this by argument-dependent lookup when a ToolNote is turned into Json, so
// it has to stay in the namespace of ToolNote.
void to_json(Json& j, const ToolNote& t) {
  j = Json{{"name", t.Name}, {"kind", t.Kind}, {"description", t.Description}, {"input", t.Input}};
}

namespace {

// False means one thing: the member is there with a type other than string. A missing or null
// member returns true and leaves out as it was, so the caller's default stands.
bool TakeText(const Json& args, const char* key, std::string& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// One decoder serves tools with different arguments, so it judges types and leaves it to each
// handler to insist on what it needs. Unknown members are ignored. On false, out may already hold
// the members read before the bad one, so a caller should drop it.
bool Decode(Args& out, const tool::Call& call) {
  // A tool whose arguments are all optional may be called with no text at all; that counts as an
  // empty object and not as broken JSON.
  if (base::TrimSpace(call.Args).empty()) return true;
  Json args = base::ParseJsonValue(call.Args);
  if (args.is_discarded() || !args.is_object()) return false;
  // Each name is paired with the address of its field in out, so a new text argument needs one
  // more entry here. An argument left out of this table is dropped without an error.
  const std::pair<const char*, std::string*> texts[] = {
      {"folder", &out.Folder}, {"path", &out.Path},       {"content", &out.Content}, {"expect_hash", &out.ExpectHash},
      {"find", &out.Find},     {"replace", &out.Replace}, {"topic", &out.Topic},     {"name", &out.Name},
      {"change", &out.Change}, {"glyph", &out.Glyph},     {"tone", &out.Tone},       {"screen", &out.Screen},
      {"method", &out.Method},
  };
  for (const auto& [key, field] : texts) {
    if (!TakeText(args, key, *field)) return false;
  }
  // Takes a JSON boolean and nothing else: the string "true" or the number 1 fails the whole
  // decode.
  if (auto it = args.find("all"); it != args.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.All = it->get<bool>();
  }
  // A whole number has to be written as one: 40 is taken, while 40.0 parses as a floating-point
  // number and is refused.
  if (auto it = args.find("lines"); it != args.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    out.Lines = it->get<int64_t>();
  }
  // The value is kept with its JSON type, null included, so a handler that treats null as absent
  // has to test for it, as app_call does.
  if (auto it = args.find("body"); it != args.end()) out.Body = *it;
  return true;
}

// The text begins with a space so that it can be appended straight after a finished sentence;
// TopicPointer does the same.
std::string GuidePointer(std::string_view tool_name) {
  return fmt::format(" Rules and examples: tool_guide with tool_name {}.", tool_name);
}

std::string TopicPointer(std::string_view topic) {
  return fmt::format(" How to do it: tool_guide with topic_id {}.", topic);
}

// For calls the agent can correct by changing its arguments. The sentence is trimmed so that the
// pointer's own leading space is the one gap between them.
Answered Refused(std::string_view topic, std::string_view sentence) {
  return tool::BadArguments(fmt::format("{}{}", base::TrimSpace(sentence), TopicPointer(topic)));
}

// For a call that was well formed but whose work did not succeed. It adds no pointer, so callers
// that have a topic append TopicPointer themselves.
Answered Failure(std::string_view text) { return tool::Failed(text); }

Answered Answer(const Json& answer) { return tool::Success(answer); }

// Makes a chooser that ignores the kind of refusal, for tools with one topic for them all. The
// topic is moved into the closure, so the chooser does not depend on the caller's string.
TopicChooser At(std::string topic) {
  return [topic = std::move(topic)](std::string_view) { return topic; };
}

// Takes a refusal's kind and gives a topic, which is the shape AnswerAt asks of a chooser;
// EditTopic has the same shape. A kind it does not know falls to the general topic, so a new kind
// still gets a pointer.
std::string WriteTopic(std::string_view kind) {
  return kind == "rules" ? "app_write_file/rules" : "app_write_file/new-or-replace";
}

std::string EditTopic(std::string_view kind) {
  if (kind == "rules") return "app_write_file/rules";
  if (kind == "no-match" || kind == "unseen") return "app_edit_file/no-match";
  return "app_edit_file/overview";
}

// Sorts a result three ways: a value is answered, a workshop refusal becomes bad arguments with
// the topic chosen from its kind, and any other error becomes a failure. The refusal has to be
// tried before the general failure, or its reason would lose its topic.
Answered AnswerAt(const base::Result<Json>& answer, const TopicChooser& topic) {
  if (answer) return Answer(*answer);
  if (auto refused = workshop::RefusalOf(answer.error())) return Refused(topic(refused->Kind), refused->Reason);
  return Failure(fmt::format("the app's files could not be reached: {}", answer.error().Message()));
}

Answered Waiting(const workshop::StructureChange& change) {
  // Migrations that fail on the trial leave nothing to approve, so this comes first and the text
  // asks for a fix and names no change to confirm.
  if (!change.Failed.empty()) {
    return Failure(fmt::format(
        "The app's migrations that have not run do not work on its records as they are:\n\n{}\n\nFix them: a "
        "migration that has not run can be changed or removed. The app runs as it did.{}",
        change.Failed, TopicPointer("app_change_structure/overview")));
  }
  std::string text =
      "This changes how the app keeps its records, which waits for the person's approval, so the app runs as it "
      "did. Tried first, keeping nothing, it would:\n";
  for (const auto& effect : change.Effects) text += fmt::format("- {}\n", effect);
  // The change's identifier is given in quotes so the agent can hand the same value back to
  // app_change_structure.
  text += fmt::format("\nSay what it does and why, then call {} with change {} to ask them.{}", "app_change_structure",
                      base::Quote(change.Change), TopicPointer("app_change_structure/overview"));
  // Answered as a failure although nothing broke: what the agent built is not what is running yet,
  // and a success would read as if it were.
  return Failure(text);
}

// Turns the outcome of a run into what the agent should do next. The error's type picks the text,
// from a change waiting for approval to a plain message when no known type fits.
Answered Ran(const Workshop& ws, const apprunner::UpResult& up, std::string_view note) {
  if (!up.Err) return Answer(Json{{"running", true}, {"note", std::string(note)}});
  const base::Error& err = *up.Err;
  if (auto change = workshop::AsStructureWaiting(err)) return Waiting(*change);
  // Here the app did start and stays up; the failures come from reading it afterwards. That is why
  // the text says it runs, and why the server's log is added to the list.
  if (auto found = base::As<std::vector<apprunner::Failure>>(err)) {
    std::vector<std::string> lines;
    lines.reserve(found->size());
    for (const auto& f : *found) lines.push_back(fmt::format("- {}", f.String()));
    return Failure(fmt::format(
        "It runs, and the person sees it in the preview, but reading it the way its screens and KUV's agent do "
        "found this:\n\n{}\n\nA screen that reads one of these shows nothing. The end of what the server "
        "printed:\n\n{}\n\nFix these and run it again.{}",
        fmt::join(lines, "\n"), ws.Logs(40).first, TopicPointer("app_run/failures")));
  }
  // A build that failed has no running server to quote, so the text carries the failed step's name
  // and that step's own output.
  if (auto step = base::As<workshop::BuildError>(err)) {
    return Failure(fmt::format("{} did not work. Fix what this says and run it again:\n\n{}\n{}", step->Step,
                               step->Output, TopicPointer("app_run/failures")));
  }
  if (auto started = base::As<apprunner::StartError>(err)) {
    return Failure(fmt::format("It stopped as it started. The end of what it printed:\n\n{}\n{}", started->Output,
                               TopicPointer("app_run/failures")));
  }
  // Reached when the error is none of the types above, so the state's status and the raw message
  // are all there is to report.
  return Failure(fmt::format("the app could not be started ({}): {}", up.State.Status, err.Message()));
}

}  // namespace kuv::tools::apptools
