/*
 * Builds the tools that let an agent work on a person's own computer, and the path their calls
 * take. A plain call runs from a Dispatch handler through Stamped, which writes conversation and
 * workspace into the arguments, to Send, and the answer returns through Outcome. Documents and
 * pictures take a longer way: FileFrom fetches the bytes, then filetext or the Reader turns them
 * into words. Terminal calls meet the command policy twice, in the validator and in the handler.
 * Tools assembles the list, BindTerminal swaps in a loadout's own policy and owner, and Offers
 * compares tool versions with those a computer reports.
 */
#include "tools/machine/computer.h"

#include "link_tools_json.h"

#include <array>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "filetext/filetext.h"
#include "model/names.h"
#include "tool/result.h"

namespace kuv::tools::machine {

using base::Context;
using base::Json;
using base::Result;

namespace {

// Shifting by 20 divides by 1048576 and rounds down, for use in descriptions only; the limit
// actually sent is kMostFile in bytes. A limit of 25 * 1048576 bytes reads as 25, and one byte
// less would read as 24.
constexpr size_t kMostFileMB = kMostFile >> 20;

// A declaration's fixed parts.
tool::Schema Declared(std::string name, std::string friendly, std::string_view risk, std::string description,
                      const Json& input) {
  tool::Schema s;
  s.Name = std::move(name);
  s.FriendlyName = std::move(friendly);
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(risk);
  s.Description = std::move(description);
  s.InputSchema = input.dump();
  return s;
}

Json Prop(std::string_view type, std::string_view description = {}) {
  Json p = {{"type", type}};
  // A property without a description gets no "description" key at all, so the schema does not
  // carry blank ones.
  if (!description.empty()) p["description"] = description;
  return p;
}

// ---- Dispatch ------------------------------------------------------------------

Result<tool::Result> Outcome(const Result<CallResult>& answer) {
  // Two layers can fail here. An error in answer means the call itself did not complete, while a
  // reply with OK false is the computer's own refusal, sorted by Kind further down. Errors with a
  // sentence of their own are tested first, because the last return takes whatever is left and
  // appends its message.
  if (!answer) {
    const base::Error& e = answer.error();
    if (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded)) {
      return tool::Failed("this turn was stopped before your computer answered");
    }
    if (base::Is(e, ErrNotConnected)) return tool::Failed("the chat application is not connected on this computer");
    if (base::Is(e, ErrNoAnswer)) return tool::Failed("your computer did not answer in time");
    return tool::Failed("your computer could not do that: " + e.Message());
  }
  if (answer->OK) {
    tool::Result r;
    // An empty success becomes the JSON text null, so that callers can still parse it. FileFrom
    // does parse it, finds that it is not an object, and reports the answer as unreadable.
    r.Content = answer->Content.empty() ? "null" : answer->Content;
    return r;
  }
  // Kind picks the sort of refusal the agent sees, with Message as its text. A Kind other than
  // these two, or an empty one, ends as a plain failure.
  if (answer->Kind == "denied") return tool::Blocked(answer->Message);
  if (answer->Kind == "bad_arguments") return tool::BadArguments(answer->Message);
  return tool::Failed(answer->Message);
}

// Sends the call with these arguments (already stamped) as `tool_name`.
Result<tool::Result> Send(Machines* machines, const Context& ctx, const tool::Call& call, std::string_view tool_name,
                          size_t limit, std::string_view reason, std::string_view args) {
  // Both refusals come before machines is used, so a null pointer or a call without a device ends
  // in a readable failure. Dispatch relies on this when it passes empty arguments for those two
  // cases.
  if (machines == nullptr) return tool::Failed("this installation cannot reach a personal computer");
  if (call.DeviceID.empty()) {
    return tool::Failed(
        "this ability works in the chat application, on your own computer, and this conversation is not in one");
  }
  return Outcome(machines->Call(ctx, call.UserID, call.DeviceID, tool_name, limit, args, reason));
}

// ---- The terminal --------------------------------------------------------------

Result<void> CheckTerminalSettings(std::string_view settings) {
  // Blank settings stay an empty object and so give a default policy, as does a "policy" key that
  // is missing or null. Text that is not a JSON object is an error.
  Json j = Json::object();
  if (!base::TrimSpace(settings).empty()) {
    auto parsed = base::ParseJson(settings);
    if (!parsed || !parsed->is_object()) return base::Fail("these settings could not be read");
    j = std::move(*parsed);
  }
  cmdpolicy::Policy p;
  if (auto policy = j.find("policy"); policy != j.end() && !policy->is_null()) {
    // The conversion throws when a member has the wrong type; the catch turns that into the same
    // message as unparsable text, so the caller sees a failed Result and not an exception.
    try {
      p = policy->get<cmdpolicy::Policy>();
    } catch (const std::exception&) {
      return base::Fail("these settings could not be read");
    }
  }
  // Defaults are filled in before validation, so a policy that leaves members out is judged in the
  // form CheckTerminal will later apply, which also calls WithDefaults.
  return p.WithDefaults().Validate();
}

tool::Schema TerminalSchema() {
  // No property is marked as required, because input, stop and status each make a call without a
  // command. The conversation and workspace keys are not declared either: Stamped adds them after
  // the agent has written its arguments. CheckTerminal and TerminalValidator look up command,
  // input, stop and status by these same names, so a rename has to be made in all of them.
  Json input = {{"type", "object"},
                {"additionalProperties", false},
                {"properties",
                 {{"command", Prop("string",
                                   "The command line, as typed. Leave it out to read more of what is running, to "
                                   "answer it or to stop it.")},
                  {"directory", Prop("string",
                                     "Where to run it, relative to the working folder or absolute; otherwise the "
                                     "terminal stays where it was.")},
                  {"input", Prop("string",
                                 "What to type into the running command, as a person would type it and press "
                                 "return. Sent on its own, without a command.")},
                  {"wait", Prop("integer", "Seconds to wait for it to finish, up to 600: a ceiling, not a delay.")},
                  {"stop", Prop("boolean", "Ends what is running; the folder and exported variables are kept.")},
                  {"session", Prop("string",
                                   "Which terminal: a conversation may have several, each with its own folder, "
                                   "variables and one thing at a time. Left out, the one called main.")},
                  {"status", Prop("boolean",
                                  "Report every terminal of this conversation and what it is doing instead of "
                                  "running anything.")}}}};
  tool::Schema s = Declared(
      "terminal", "Terminal", tool::kDestructiveAction,
      "Runs a command in a terminal on the person's own computer. It REMEMBERS between calls (folder, exported "
      "variables), a conversation may have several by name, and slow or interactive commands use wait, input and "
      "stop. Read its guide first.",
      input);
  s.About =
      "Runs commands in a terminal on the person's own computer, through the chat application, under the command "
      "rule set here.";
  s.FriendlyNarration = "Running a command";
  // The names under Where and Sent are keys of the input schema above, and those under Answered
  // are looked for in the answer. Where and Sent together cover the seven declared properties, so
  // a new property needs an entry here to be shown.
  s.Shown.Where = {"directory"};
  s.Shown.Sent = {tool::Value("session"), tool::Command("command"), tool::Value("input"),
                  tool::Value("wait"),    tool::Value("stop"),      tool::Value("status")};
  s.Shown.Answered = {tool::Text("output"),   tool::Value("running_command"), tool::Value("running_for_seconds"),
                      tool::Value("stopped"), tool::Value("terminals"),       tool::Value("note")};
  s.Settings = {tool::Section{
      .Title = "Commands",
      .Hint = "Choose one of two rules, one command per line: a bare program means it with any arguments, a longer "
              "line means only that, and a line starting with # is a note. Every command in a pipeline, subshell or "
              "substitution is checked, as Bash reads it, and forms zsh reads otherwise are refused. What is typed "
              "into a running command is checked as a command line. A denylist refuses the listed programs wherever "
              "a command runs them, text handed to a shell or an interpreter, and names written as patterns; it "
              "does not stop a script file (even one the same command writes), an interpreter's script or a renamed "
              "copy doing the same work. Commands run under Bash, whatever the person's own shell.",
      .Fields = {
          {.Key = "policy.mode",
           .Label = "Rule",
           .Type = "select",
           .Required = true,
           .Options = {{"denylist", "Every command except the ones I list"}, {"allowlist", "Only the commands I list"}},
           .Default = "denylist",
           .Span = 3},
          {.Key = "policy.sudo",
           .Label = "Running as another user",
           .Type = "select",
           .Options = {{"deny", "Refused"}, {"allow", "Allowed"}},
           .Default = "deny",
           .Span = 3},
          {.Key = "policy.allowed",
           .Label = "Commands to allow",
           .Type = "textarea",
           .Help = "Used when the rule is an allowlist. Everything not listed here is refused."},
          {.Key = "policy.denied",
           .Label = "Commands to refuse",
           .Type = "textarea",
           .Default = cmdpolicy::DefaultDenied(),
           .Help = "Used when the rule is a denylist. Listing rm also refuses /bin/rm, sudo rm, and rm inside a longer "
                   "command. A line starting with # is a note to yourself."},
      }}};
  s.CheckSettings = CheckTerminalSettings;
  return s;
}

// A terminal call judged before any card is shown: a line the policy
// refuses is refused at once, never after a person allowed it; otherwise
// the card names what will run, and calls it destructive only when the
// list of dangerous commands a new policy starts from would refuse it.
tool::Validation Carrying(const Result<tool::Result>& r);

// The closure owns its copy of the policy, so it can outlive the caller's. Two separate questions
// are asked: CheckTerminal says whether this policy refuses the line, and cmdpolicy::Dangerous or
// DangerousInput says how the card should rate it. The second does not take the policy, so a
// command an allowlist permits can still be rated destructive.
tool::Validator TerminalValidator(cmdpolicy::Policy policy) {
  return [policy = std::move(policy)](const Context&, const tool::Call& call) -> tool::Validation {
    // An empty string from CheckTerminal means nothing was refused. Otherwise the sentence is
    // wrapped as a Blocked result inside the validation, and no prompt is built.
    if (std::string refused = CheckTerminal(policy, call.Args); !refused.empty()) {
      return Carrying(tool::Blocked(refused));
    }
    tool::Validation v{.OK = true};
    auto j = base::ParseJson(base::TrimSpace(call.Args).empty() ? std::string_view("{}") : call.Args);
    // CheckTerminal has already refused arguments that are not an object, so this return only
    // guards the lookups below.
    if (!j || !j->is_object()) return v;
    // The type is tested before the typed read, because value() throws when the key holds another
    // type and there is no catch here. The Json("") default makes a missing key pass the test as
    // an empty string.
    const std::string command = j->value("command", Json("")).is_string() ? j->value("command", "") : "";
    const std::string input = j->value("input", Json("")).is_string() ? j->value("input", "") : "";
    const bool stop = j->value("stop", Json(false)).is_boolean() && j->value("stop", false);
    const bool status = j->value("status", Json(false)).is_boolean() && j->value("status", false);
    const std::string risky(cmdpolicy::kDangerousSentence);
    if (status) {
      v.ApprovalPrompt = "This reports what the terminals of this conversation are doing. It changes nothing.";
      // The risk set here is per call and differs from the one in TerminalSchema, which declares
      // the tool as destructive. A status report is lowered to read-only, while stopping, or a
      // line not found dangerous, gets an empty risk.
      v.Risk = std::string(tool::kReadOnly);
    } else if (stop) {
      v.ApprovalPrompt = "This stops what is running in the terminal on your computer.";
      v.Risk = "";
    } else if (!input.empty()) {
      // Typed input has its own test, DangerousInput, separate from the one for a command line.
      // Quote keeps the typed text visibly apart from the sentence around it on the card.
      const bool harmful = cmdpolicy::DangerousInput(input);
      v.ApprovalPrompt = fmt::format("This types {} into what is running in the terminal on your computer. {}",
                                     base::Quote(input), harmful ? risky : "Read it before you allow it.");
      v.Risk = harmful ? std::string(tool::kDestructiveAction) : "";
    } else if (!base::TrimSpace(command).empty()) {
      const bool harmful = cmdpolicy::Dangerous(command);
      v.ApprovalPrompt = fmt::format("This runs {} in a terminal on your computer. {}", base::Quote(command),
                                     harmful ? risky : "Read it before you allow it.");
      v.Risk = harmful ? std::string(tool::kDestructiveAction) : "";
    }
    return v;
  };
}

tool::Handler TerminalHandler(Machines* machines, tool::Owner owner, cmdpolicy::Policy policy) {
  return [machines, owner = std::move(owner), policy = std::move(policy)](
             const Context& ctx, const tool::Call& call) -> Result<tool::Result> {
    // The policy is applied again at the moment of running, so the handler does not depend on the
    // validator having been called first.
    if (std::string refused = CheckTerminal(policy, call.Args); !refused.empty()) return tool::Blocked(refused);
    tool::Call as = call;
    // The owner this handler was made with replaces the one in the call, on a copy, before Stamped
    // reads it. With an owner whose Instance() is 7 the computer is told conversation -7, whatever
    // SessionID the call carries.
    as.Owner = owner;
    return Send(machines, ctx, as, "terminal", kAnswerLimit, "Terminal", Stamped(as));
  };
}

// ---- Documents and pictures ----------------------------------------------------

bool IsDocument(std::string_view kind) {
  // These kinds leave the plain text route of read_file: a pdf goes to the model and the other
  // four to filetext::Text. A kind added here must be one that filetext can turn into text, or
  // needs a branch of its own in ReadFileTool.
  return kind == "docx" || kind == "xlsx" || kind == "pptx" || kind == "rtf" || kind == "pdf";
}

bool IsPicture(std::string_view kind) {
  // A pdf is ruled out before the list is searched, so it does not count as a picture even when
  // the list holds it. A kind added to kDefaultFileTypes is accepted at once, but the messages and
  // the description that name PNG, JPG, GIF, WebP and HEIC are written by hand and must be changed
  // with it.
  return kind != "pdf" && std::find(model::kDefaultFileTypes.begin(), model::kDefaultFileTypes.end(), kind) !=
                              model::kDefaultFileTypes.end();
}

// Gives the trimmed "path" string, or an empty string for unparsable arguments, a missing key or a
// value of another type. The callers do not learn which of these it was.
std::string PathOf(std::string_view args) {
  auto j = base::ParseJson(args);
  if (!j || !j->is_object()) return "";
  auto p = j->find("path");
  if (p == j->end() || !p->is_string()) return "";
  return std::string(base::TrimSpace(p->get<std::string>()));
}

// An empty answer covers both no usable path and a path that is not a document. "notes.txt" gives
// an empty string, " report.pdf " gives "report.pdf". In read_file the empty case takes the plain
// route, so malformed arguments are left for the computer to judge.
std::string DocumentPath(std::string_view args) {
  std::string path = PathOf(args);
  return IsDocument(model::FileTypeOf(path)) ? path : "";
}

// What the computer said of a file it was asked for.
struct FileAnswer {
  std::string Name;
  // Taken from size_bytes and compared with the decoded length in BytesOf. It stays 0 when the key
  // is missing or not an integer, so data that does contain bytes then fails that comparison.
  int64_t Size = 0;
  // Still base64 text, as it came in the answer; BytesOf decodes it.
  std::string Data;
};

// Either a file's answer or a finished tool result.
struct Fetched {
  // When this is empty, Done holds the result to hand back. Callers must test File first, because
  // Done is only default-made when a file did arrive.
  std::optional<FileAnswer> File;
  tool::Result Done;
};

// Asks the computer for one file and unpacks its JSON answer. There are three ways out: an error
// Result, a Fetched holding only Done, and a Fetched holding File. With check set the same request
// goes out marked as a check, and CheckOnComputer then looks only at whether it was refused.
Result<Fetched> FileFrom(Machines* machines, const Context& ctx, std::string_view tool_name, std::string_view reason,
                         bool bytes, std::string_view path, const tool::Call& call, bool check) {
  // The arguments are built afresh, so offset, limit or instructions from the agent's call do not
  // reach the computer on this route. The call itself is copied because Send and Stamped still
  // need its user, device, owner, session and workspace.
  Json args = {{"path", path}, {"most", kMostFile}};
  // read_file reaches the computer under one name for two purposes, and this flag marks the
  // request for raw bytes as opposed to the plain text read. read_image has only the one purpose
  // and leaves the flag out.
  if (bytes) args["bytes"] = true;
  if (check) args["check"] = true;
  tool::Call as = call;
  as.Args = args.dump();
  // The limit is kFileAnswerLimit and not the kAnswerLimit of ordinary calls, since a whole file
  // travels in this answer.
  auto r = Send(machines, ctx, as, tool_name, kFileAnswerLimit, reason, Stamped(as));
  if (!r) return base::Fail(r.error());
  if (r->Failed()) return Fetched{std::nullopt, *r};
  auto j = base::ParseJson(r->Content);
  FileAnswer f;
  if (!j || !j->is_object()) {
    auto failed = tool::Failed("the computer's answer about the file could not be read");
    if (!failed) return base::Fail(failed.error());
    return Fetched{std::nullopt, *failed};
  }
  f.Name = j->value("name", "");
  if (auto s = j->find("size_bytes"); s != j->end() && s->is_number_integer()) f.Size = s->get<int64_t>();
  f.Data = j->value("data", "");
  return Fetched{std::move(f), {}};
}

// Guards against a cut or damaged transfer by comparing the decoded length with the reported size.
// Four base64 characters without padding decode to 3 bytes, so a size_bytes of 3 passes and one of
// 4 gives nullopt, which callers report as a file that did not arrive whole.
std::optional<std::string> BytesOf(const FileAnswer& f) {
  auto bytes = base::Base64Decode(f.Data);
  if (!bytes || static_cast<int64_t>(bytes->size()) != f.Size) return std::nullopt;
  return std::move(*bytes);
}

// Why files of this kind cannot be read by the picture model here; nullopt
// when nothing stands in the way.
std::optional<Result<tool::Result>> UnreadableType(Reader* reader, const Context& ctx, int64_t workspace_id,
                                                   std::string_view kind) {
  // A missing reader is a failure of the installation, while a refusal from Readable is reported
  // as blocked. The null test has to come first because the next line uses the pointer.
  if (reader == nullptr) return tool::Failed("this installation cannot have pictures or PDFs read");
  std::string refused = reader->Readable(ctx, workspace_id, kind);
  if (!refused.empty()) return tool::Blocked(refused);
  return std::nullopt;
}

// Lets a validator answer with the same results a handler would give. OK is left at its default
// and the result is attached; if r holds an error, Result stays unset.
tool::Validation Carrying(const Result<tool::Result>& r) {
  tool::Validation v;
  if (r) v.Result = *r;
  return v;
}

// A dry run for the validators: it makes the same request as the later read but with check set, so
// a refusal by the computer turns up before a person is asked. Name, size and data in the answer
// are ignored, and getting a File at all counts as success.
tool::Validation CheckOnComputer(Machines* machines, const Context& ctx, std::string_view tool_name,
                                 std::string_view reason, bool bytes, std::string_view path, const tool::Call& call) {
  auto fetched = FileFrom(machines, ctx, tool_name, reason, bytes, path, call, true);
  if (!fetched) return Carrying(tool::Failed("the file could not be checked: " + fetched.error().Message()));
  if (!fetched->File) {
    tool::Validation v;
    v.Result = fetched->Done;
    return v;
  }
  return tool::Validation{.OK = true};
}

// The model's reading of a file on the computer, or a finished result.
Result<tool::Result> ReadByModel(Machines* machines, Reader* reader, const Context& ctx, std::string_view tool_name,
                                 std::string_view reason, bool bytes, const tool::Call& call, const std::string& path,
                                 std::string_view instructions, std::string_view answer_key) {
  const std::string kind = model::FileTypeOf(path);
  // The model is asked about the kind before anything is fetched, so a file it cannot take is not
  // sent across for nothing.
  if (auto refused = UnreadableType(reader, ctx, call.WorkspaceID, kind)) return *refused;
  auto fetched = FileFrom(machines, ctx, tool_name, reason, bytes, path, call, false);
  if (!fetched) return base::Fail(fetched.error());
  if (!fetched->File) return fetched->Done;
  auto data = BytesOf(*fetched->File);
  if (!data) return tool::Failed("the file did not arrive whole from the computer");
  auto text = reader->Read(ctx, call.WorkspaceID, instructions, Picture{fetched->File->Name, kind, std::move(*data)});
  if (!text) return tool::Failed(fmt::format("{} could not be read: {}", fetched->File->Name, text.error().Message()));
  // The key differs by tool: read_file asks for "content", so a PDF answers under the same key as
  // its other documents, and read_image asks for "reading". Each must match the name listed in
  // that tool's Shown.Answered.
  return tool::Success(Json{{"path", path}, {std::string(answer_key), *text}});
}

tool::Tool ReadFileTool(Machines* machines, Reader* reader) {
  Json input = {{"type", "object"},
                {"properties",
                 {{"path", Prop("string", "The file to read, relative to the working folder or absolute.")},
                  {"offset", Prop("integer", "Optional. The first line to return, counting from 1.")},
                  {"limit", Prop("integer", "Optional. How many lines to return.")}}},
                {"required", {"path"}}};
  tool::Schema s = Declared(
      "read_file", "Read a file", tool::kReadOnly,
      fmt::format("Reads a file on the person's own computer: a relative path starts from the folder they chose, an "
                  "absolute one reaches what it names. A text file comes back as it is, in parts (offset, limit), "
                  "with a hash to pass back as expect_hash when you write or edit it. Word, Excel, PowerPoint and RTF "
                  "files come back as their text and a PDF as what the PDF model read in it, each whole and without "
                  "a hash, up to {} MB; those cannot be written or edited.",
                  kMostFileMB),
      input);
  s.About = "Reads files on the person's own computer, through the chat application; it changes nothing.";
  s.FriendlyNarration = "Reading a file";
  s.Shown.Where = {"path"};
  s.Shown.Sent = {tool::Value("offset"), tool::Value("limit")};
  s.Shown.Answered = {tool::Text("content"), tool::Value("more"), tool::Value("hash")};
  tool::Tool t{.Schema = std::move(s)};
  // The ordinary forwarding handler is made once and captured by value. It serves whatever is not
  // a document, and it is the only route on which offset and limit reach the computer.
  const tool::Handler plain = Dispatch(machines, "read_file", kAnswerLimit, "Read a file");
  t.Handle = [machines, reader, plain](const Context& ctx, const tool::Call& call) -> Result<tool::Result> {
    const std::string path = DocumentPath(call.Args);
    if (path.empty()) return plain(ctx, call);
    const std::string kind = model::FileTypeOf(path);
    // A PDF is read by the model with empty instructions. The other documents are fetched here and
    // turned into text in this process, so they need no reader.
    if (kind == "pdf")
      return ReadByModel(machines, reader, ctx, "read_file", "Read a file", true, call, path, "", "content");
    auto fetched = FileFrom(machines, ctx, "read_file", "Read a file", true, path, call, false);
    if (!fetched) return base::Fail(fetched.error());
    if (!fetched->File) return fetched->Done;
    auto data = BytesOf(*fetched->File);
    if (!data) return tool::Failed("the file did not arrive whole from the computer");
    auto text = filetext::Text(kind, *data);
    if (!text)
      return tool::Failed(fmt::format("{} could not be read: {}", fetched->File->Name, text.error().Message()));
    return tool::Success(Json{{"path", path}, {"content", *text}});
  };
  t.Validate = [machines, reader](const Context& ctx, const tool::Call& call) -> tool::Validation {
    const std::string path = DocumentPath(call.Args);
    // A path that is not a document passes without a call to the computer. Documents do cost one:
    // first the model is asked about a PDF, then the computer is asked to check the file.
    if (path.empty()) return tool::Validation{.OK = true};
    if (model::FileTypeOf(path) == "pdf") {
      if (auto refused = UnreadableType(reader, ctx, call.WorkspaceID, "pdf")) return Carrying(*refused);
    }
    return CheckOnComputer(machines, ctx, "read_file", "Read a file", true, path, call);
  };
  return t;
}

// The arguments of read_image, or the refusal of them.
struct ImageArgs {
  // A Refusal that is not empty means the other three may be only partly filled, so Handle and
  // Validate test it before they use them.
  std::string Path, File, Instructions, Refusal;
};

// Handle, Validate and Card share this parser, so they read the same call the same way. Without a
// refusal exactly one of Path and File is set. For example {"path": "  ", "file": "12"} trims the
// path to nothing and goes on with file 12, while a path and a file that both hold text are
// refused.
ImageArgs ParseReadImage(std::string_view args) {
  ImageArgs a;
  auto j = base::ParseJson(args.empty() ? std::string_view("{}") : args);
  if (!j || !j->is_object()) {
    a.Refusal = "the arguments are not an object with a path or a file";
    return a;
  }
  for (auto [key, into] : {std::pair{"path", &a.Path}, {"file", &a.File}, {"instructions", &a.Instructions}}) {
    auto v = j->find(key);
    // A null counts as left out, the same as a missing key; a number or another type is refused.
    if (v == j->end() || v->is_null()) continue;
    if (!v->is_string()) {
      a.Refusal = "the arguments are not an object with a path or a file";
      return a;
    }
    *into = std::string(base::TrimSpace(v->get<std::string>()));
  }
  if (!a.Path.empty() && !a.File.empty()) {
    a.Refusal = "give path or file, not both: a picture on the computer, or one the person uploaded";
  } else if (!a.Path.empty()) {
    // Only a path can be judged by its kind here. An uploaded file is known just by its id at this
    // point, so UploadedOf makes the same test once the Reader has looked it up.
    const std::string kind = model::FileTypeOf(a.Path);
    if (kind == "pdf") {
      a.Refusal = fmt::format("{} is a PDF: read it with read_file", a.Path);
    } else if (!IsPicture(kind)) {
      a.Refusal = fmt::format("{} is not a picture: read_image reads PNG, JPG, GIF, WebP and HEIC files", a.Path);
    }
  } else if (a.File.empty()) {
    a.Refusal = "path or file is required: the picture to read";
  }
  return a;
}

// The uploaded picture, or the finished result that stands in its way.
struct UploadedPicture {
  // The same arrangement as in Fetched: when this is empty, Done is the result to return.
  std::optional<Picture> File;
  tool::Result Done;
};

Result<UploadedPicture> UploadedOf(Reader* reader, const Context& ctx, const tool::Call& call, const std::string& id,
                                   bool check) {
  // tool::Failed and its siblings give a Result that may itself hold an error. This unwraps it
  // once, so each early return below passes on either that error or a finished refusal.
  auto finished = [](Result<tool::Result> r) -> Result<UploadedPicture> {
    if (!r) return base::Fail(r.error());
    return UploadedPicture{std::nullopt, *r};
  };
  // This test cannot be left to UnreadableType, which also looks for a null reader but is called
  // only after reader->Upload has been used.
  if (reader == nullptr) return finished(tool::Failed("this installation cannot have pictures or PDFs read"));
  auto up = reader->Upload(ctx, call.WorkspaceID, call.UserID, id, check);
  if (!up) return base::Fail(up.error());
  if (!up->Refusal.empty()) return finished(tool::Failed(up->Refusal));
  // The type comes from the looked-up file and not from anything the agent wrote. It is tested
  // before the model is asked, so a file that is not a picture is reported as a bad argument and
  // not as a kind the model refuses.
  if (!IsPicture(up->File.Type)) {
    return finished(tool::BadArguments(
        fmt::format("{} is not a picture: read_image reads PNG, JPG, GIF, WebP and HEIC files", up->File.Name)));
  }
  if (auto refused = UnreadableType(reader, ctx, call.WorkspaceID, up->File.Type)) return finished(*refused);
  return UploadedPicture{std::move(up->File), {}};
}

std::string LastElement(std::string_view path) {
  // Both separators count, so paths from Windows and from Unix systems are cut alike:
  // "C:\shots\a.png" and "shots/a.png" both give "a.png". A path without a separator comes back
  // whole.
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

tool::Tool ImageTool(Machines* machines, Reader* reader) {
  Json input = {
      {"type", "object"},
      {"properties",
       {{"path", Prop("string",
                      "A picture on the person's computer, relative to the working folder or absolute. "
                      "Give this or file.")},
        {"file", Prop("string", "A picture the person uploaded, by its file id. Give this or path.")},
        {"instructions", Prop("string", "Optional. What to read it for; left out, the model gives a full account.")}}}};
  tool::Schema s = Declared(
      "read_image", "Read an image", tool::kReadOnly,
      fmt::format("Reads a picture with the model set up for reading pictures and answers in words: everything in "
                  "it, or what the instructions ask, as often as you need. path names a picture on the computer "
                  "(relative to the chosen folder, or absolute, such as a screenshot another tool saved); file names "
                  "a picture the person uploaded, by its file id, to ask what its first reading did not say. PNG, "
                  "JPG, GIF, WebP and HEIC, up to {} MB. A PDF on the computer is read with read_file.",
                  kMostFileMB),
      input);
  s.About = "Has the workspace's picture model read a picture on the person's computer or one they uploaded.";
  s.FriendlyNarration = "Reading an image";
  // "name" is not an argument of this tool; it appears in the answer for an uploaded picture,
  // where there is no path to show.
  s.Shown.Where = {"path", "name"};
  s.Shown.Sent = {tool::Text("instructions")};
  s.Shown.Answered = {tool::Text("reading")};
  s.Guide =
      Json{{"summary", "The picture never reaches you: the picture model reads it and you get its account in words."},
           {"which_picture", "path is a picture on the person's computer; file is one they uploaded. Give one."},
           {"instructions",
            "Change the instructions and read the picture again to ask what the first reading did not say."},
           {"notes",
            "A reading is a description, not a measurement: check a claim about a single pixel, an exact "
            "colour, size or position another way (for a browser page, exec_js or a snapshot's boxes)."}}
          .dump();
  tool::Tool t{.Schema = std::move(s)};
  t.Handle = [machines, reader](const Context& ctx, const tool::Call& call) -> Result<tool::Result> {
    ImageArgs a = ParseReadImage(call.Args);
    if (!a.Refusal.empty()) return tool::BadArguments(a.Refusal);
    // ParseReadImage has ensured that one of the two is set, so an empty File means there is a
    // Path. The computer is needed only on that branch; an upload is fetched through the reader.
    if (a.File.empty()) {
      return ReadByModel(machines, reader, ctx, "read_image", "Read an image", false, call, a.Path, a.Instructions,
                         "reading");
    }
    auto up = UploadedOf(reader, ctx, call, a.File, false);
    if (!up) return base::Fail(up.error());
    if (!up->File) return up->Done;
    // The name is copied out before the next line moves the picture into Read, because both the
    // error message and the answer still need it.
    const std::string name = up->File->Name;
    auto text = reader->Read(ctx, call.WorkspaceID, a.Instructions, std::move(*up->File));
    if (!text) return tool::Failed(fmt::format("{} could not be read: {}", name, text.error().Message()));
    return tool::Success(Json{{"file", a.File}, {"name", name}, {"reading", *text}});
  };
  t.Validate = [machines, reader](const Context& ctx, const tool::Call& call) -> tool::Validation {
    ImageArgs a = ParseReadImage(call.Args);
    if (!a.Refusal.empty()) return Carrying(tool::BadArguments(a.Refusal));
    if (!a.File.empty()) {
      auto up = UploadedOf(reader, ctx, call, a.File, true);
      if (!up) return Carrying(tool::Failed("the file could not be checked: " + up.error().Message()));
      if (!up->File) return Carrying(up->Done);
      // Reading an upload makes no call to the computer, and this is the one branch here that
      // waives approval. A picture on the computer goes through CheckOnComputer instead and keeps
      // it.
      return tool::Validation{.OK = true, .ApprovalWaived = true};
    }
    if (auto refused = UnreadableType(reader, ctx, call.WorkspaceID, model::FileTypeOf(a.Path))) {
      return Carrying(*refused);
    }
    return CheckOnComputer(machines, ctx, "read_image", "Read an image", false, a.Path, call);
  };
  t.Card = [](const Context&, const tool::Call& call) -> Result<tool::Card> {
    ImageArgs a = ParseReadImage(call.Args);
    // The card is built without contacting anyone, so an upload is described by its id and not its
    // name. For a path, the title has only the last element and the description the full path:
    // "shots/a.png" gives the title "Read a.png".
    const bool uploaded = !a.File.empty() && a.Path.empty();
    const std::string subject = uploaded ? fmt::format("the picture the person uploaded ({})", a.File) : a.Path;
    tool::Card c;
    c.Title = "Read " + (uploaded ? std::string("an uploaded picture") : LastElement(a.Path));
    c.Description = a.Instructions.empty()
                        ? fmt::format("The model that reads pictures reads all of {}.", subject)
                        : fmt::format("The model that reads pictures reads {} for: {}", subject, a.Instructions);
    return c;
  };
  return t;
}

// ---- The others ----------------------------------------------------------------

tool::Tool Dispatched(Machines* machines, tool::Schema s) {
  tool::Tool t{.Schema = std::move(s)};
  // The name and friendly name are read from t.Schema, because s was moved from on the line above.
  // The friendly name doubles as the reason handed to Machines::Call.
  t.Handle = Dispatch(machines, t.Schema.Name, kAnswerLimit, t.Schema.FriendlyName);
  return t;
}

}  // namespace

tool::Schema BrowserSchema();

int SpokenVersion(std::string_view tool) {
  // The table is parsed on the first call and kept, and the language makes that first
  // initialisation thread-safe. std::less<> lets find take the string_view without building a
  // string. A tool that is not in the table has version 0.
  static const std::map<std::string, int, std::less<>> versions = [] {
    std::map<std::string, int, std::less<>> out;
    const base::Json table = base::ParseJsonValue(kLinkToolsJson);
    for (const auto& [name, version] : table.items()) out[name] = version.get<int>();
    return out;
  }();
  auto it = versions.find(tool);
  return it == versions.end() ? 0 : it->second;
}

// Gives the argument text the computer receives. Blank arguments count as an empty object, so a
// call without any still gets its stamp; text that is not a JSON object is returned as it came.
std::string Stamped(const tool::Call& call) {
  std::string_view text = base::TrimSpace(call.Args);
  auto j = base::ParseJson(text.empty() ? std::string_view("{}") : text);
  if (!j || !j->is_object()) return call.Args;
  // Keys the agent wrote under these names are removed first, even when nothing replaces them, so
  // the values sent come from the call and not from the agent.
  j->erase("conversation");
  j->erase("workspace");
  // An owner's instance is negated to keep it apart from session ids in the one field. Instance 7
  // gives -7 even if SessionID is 42; without an instance the 42 is used. A value of 0 stands for
  // none and is left out.
  const int64_t conversation = call.Owner.Instance() ? -*call.Owner.Instance() : call.SessionID;
  if (conversation != 0) (*j)["conversation"] = conversation;
  if (call.WorkspaceID != 0) (*j)["workspace"] = call.WorkspaceID;
  auto encoded = base::EncodeJson(*j);
  return encoded ? *encoded : call.Args;
}

// The returned handler holds the raw machines pointer, so that object must outlive it, while the
// name and reason are owned copies.
tool::Handler Dispatch(Machines* machines, std::string tool_name, size_t limit, std::string reason) {
  return [machines, tool_name = std::move(tool_name), limit, reason = std::move(reason)](
             const Context& ctx, const tool::Call& call) -> Result<tool::Result> {
    // This condition mirrors the two refusals at the top of Send, which returns before it uses the
    // arguments, so the stamping is skipped. If Send's tests change, this one has to follow.
    if (machines == nullptr || call.DeviceID.empty()) return Send(machines, ctx, call, tool_name, limit, reason, "");
    return Send(machines, ctx, call, tool_name, limit, reason, Stamped(call));
  };
}

// Returns the sentence of a refusal, or an empty string when the call may go on. The validator and
// the handler both use it, so a card and the run that follows it rest on the same judgement.
std::string CheckTerminal(const cmdpolicy::Policy& policy, std::string_view args) {
  auto j = base::ParseJson(base::TrimSpace(args).empty() ? std::string_view("{}") : args);
  if (!j || !j->is_object()) return "the arguments could not be read";
  std::string command, input;
  bool stop = false, status = false;
  // value() throws when a key holds the wrong type. {"stop": "yes"} is therefore refused as
  // unreadable and not quietly taken as false.
  try {
    command = j->value("command", "");
    input = j->value("input", "");
    stop = j->value("stop", false);
    status = j->value("status", false);
  } catch (const std::exception&) {
    return "the arguments could not be read";
  }
  if (stop || status) return "";
  const cmdpolicy::Policy p = policy.WithDefaults();
  // What runs in the terminal is not known here, so what is typed into it
  // is judged as a command line.
  if (!input.empty()) return p.CheckInput(input, "");
  if (!base::TrimSpace(command).empty()) return p.Check(command);
  // Neither a command nor input was given, which is how a call asks for more of what is already
  // running, so there is nothing to judge.
  return "";
}

// The handlers keep both raw pointers, so machines and reader must outlive the list. Null is
// accepted for either: the schemas are still complete, which Offers uses, and the handlers then
// answer with a failure.
std::vector<tool::Tool> Tools(Machines* machines, Reader* reader) {
  std::vector<tool::Tool> tools;
  {
    tool::Schema s =
        Declared("machine_info", "About this computer", tool::kReadOnly,
                 "Reports what computer the person is using: its operating system, its processor "
                 "architecture, and what it calls itself. Use it when somebody asks about their own "
                 "machine, or to check that this conversation can reach it before offering to do "
                 "something there. Takes no arguments.",
                 Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}});
    s.About =
        "Tells the agent which computer the person uses; it reads nothing else, changes nothing, and works only "
        "in the chat application.";
    tools.push_back(Dispatched(machines, std::move(s)));
  }
  // This entry has a default-made owner and policy. BindTerminal puts handlers with the real ones
  // into a loadout; a terminal that is not bound still runs under the default policy, because
  // CheckTerminal fills it in.
  tools.push_back(tool::Tool{.Schema = TerminalSchema(),
                             .Handle = TerminalHandler(machines, tool::Owner(), {}),
                             .Validate = TerminalValidator({})});
  tools.push_back(ReadFileTool(machines, reader));
  {
    // The handler only forwards, so expect_hash travels to the computer unexamined among the
    // arguments, and a mismatch comes back as one of the refusals Outcome sorts.
    tool::Schema s = Declared(
        "write_file", "Write a file", tool::kDestructiveAction,
        "Writes a text file on the person's own computer, creating it or replacing what is in it entirely. To change "
        "PART of one, read it and use edit_file. A file that already exists must have been read in this conversation "
        "first, so nothing unseen is lost.",
        Json{{"type", "object"},
             {"properties",
              {{"path", Prop("string")},
               {"content", Prop("string", "What the file should contain, in full.")},
               {"expect_hash",
                Prop("string",
                     "The hash read_file gave; the write is refused if the file changed since you read it.")}}},
             {"required", {"path", "content"}}});
    s.FriendlyNarration = "Writing a file";
    s.Shown.Where = {"path"};
    s.Shown.Sent = {tool::Text("content")};
    s.Shown.Answered = {tool::Value("created"), tool::Value("created_folder"), tool::Value("bytes"),
                        tool::Value("hash")};
    tools.push_back(Dispatched(machines, std::move(s)));
  }
  {
    // Only path is required, because find with replace and start_line with end_line are two ways
    // to say what changes, and this schema does not express the choice. Both line numbers are
    // included in the range, so 5 and 7 replace three lines.
    tool::Schema s = Declared(
        "edit_file", "Edit a file", tool::kDestructiveAction,
        "Changes part of a text file on the person's own computer: replace exact text you have read (find/replace), "
        "or replace a line range (start_line/end_line). Pass expect_hash from read_file and the edit is refused if the "
        "file moved on while you were thinking.",
        Json{{"type", "object"},
             {"properties",
              {{"path", Prop("string")},
               {"find", Prop("string", "Exact text to replace; this or a line range.")},
               {"replace", Prop("string", "The new text; empty with a line range deletes the lines.")},
               {"all", Prop("boolean", "Replace every occurrence (default false).")},
               {"start_line", Prop("integer", "The first line to replace, counting from 1.")},
               {"end_line", Prop("integer", "The last line to replace, included; defaults to start_line.")},
               {"expect_hash", Prop("string")}}},
             {"required", {"path"}}});
    s.FriendlyNarration = "Editing a file";
    s.Shown.Where = {"path"};
    s.Shown.Sent = {tool::Text("find"), tool::Text("replace"), tool::Value("all"), tool::Value("start_line"),
                    tool::Value("end_line")};
    s.Shown.Answered = {tool::Value("replacements"), tool::Value("hash"), tool::Value("lines")};
    tools.push_back(Dispatched(machines, std::move(s)));
  }
  {
    tool::Schema s = Declared(
        "find_files", "Find files", tool::kReadOnly,
        "Finds files by name on the person's own computer, by pattern (**/*.go, src/**/test_*.py, README*). Looks in "
        "the folder they chose to work in unless you give another, and skips what the project itself ignores.",
        Json{{"type", "object"},
             {"properties",
              {{"pattern", Prop("string")}, {"folder", Prop("string", "Defaults to the working folder.")}}},
             {"required", {"pattern"}}});
    s.FriendlyNarration = "Looking for files";
    s.Shown.Sent = {tool::Value("pattern"), tool::Value("folder")};
    s.Shown.Answered = {tool::Value("files"), tool::Value("count"), tool::Value("more")};
    tools.push_back(Dispatched(machines, std::move(s)));
  }
  {
    tool::Schema s = Declared(
        "search_files", "Search in files", tool::kReadOnly,
        "Searches inside files on the person's own computer for a regular expression, answering each matching line "
        "with its file and line number. Narrow it with glob and ignore_case. Skips what the project ignores and stops "
        "after a couple of hundred matches.",
        Json{{"type", "object"},
             {"properties",
              {{"pattern", Prop("string", "A regular expression.")},
               {"folder", Prop("string")},
               {"glob", Prop("string", "Only files matching this name pattern.")},
               {"ignore_case", Prop("boolean")}}},
             {"required", {"pattern"}}});
    s.FriendlyNarration = "Searching the files";
    s.Shown.Sent = {tool::Value("pattern"), tool::Value("glob"), tool::Value("folder"), tool::Value("ignore_case")};
    s.Shown.Answered = {tool::Value("matches"), tool::Value("count"), tool::Value("more")};
    tools.push_back(Dispatched(machines, std::move(s)));
  }
  tools.push_back(ImageTool(machines, reader));
  tools.push_back(tool::Tool{.Schema = BrowserSchema(), .Handle = Browse(machines)});
  return tools;
}

std::map<std::string, bool> Offers(Machines* machines, int64_t user_id, std::string_view device_id) {
  // An empty map means nothing could be learned: no machines, no device, or no answer from Known.
  // Once the computer's tools are known, the map has an entry for each tool in the list, true or
  // false.
  std::map<std::string, bool> offers;
  if (machines == nullptr || device_id.empty()) return offers;
  auto known = machines->Known(user_id, device_id);
  if (!known) return offers;
  // The list is built with null pointers because only the names are read from it; no handler is
  // called.
  for (const auto& t : Tools(nullptr, nullptr)) {
    auto it = known->find(t.Schema.Name);
    // The versions must be equal, so a computer that is ahead is turned down just like one that is
    // behind: 3 against 2 in the table gives false. A tool the computer does not report is false
    // as well.
    offers[t.Schema.Name] = it != known->end() && it->second == SpokenVersion(t.Schema.Name);
  }
  return offers;
}

void BindTerminal(Machines* machines, const tool::Owner& owner, tool::Loadout& loadout, cmdpolicy::Policy policy) {
  auto it = loadout.Handlers.find("terminal");
  // A loadout without a terminal is left as it is, so this does not add the tool to an agent that
  // was not given it.
  if (it == loadout.Handlers.end()) return;
  // The handler takes a copy of the policy and the validator then takes the original by move. This
  // order matters: the other way round, the handler would be made from a policy already moved
  // from. Both must be replaced together, or the card would be judged by one policy and the run by
  // another.
  it->second = TerminalHandler(machines, owner, policy);
  loadout.Validators["terminal"] = TerminalValidator(std::move(policy));
}

tool::Handler Browse(Machines* machines) { return Dispatch(machines, "browser", kAnswerLimit, "Browser"); }

}  // namespace kuv::tools::machine
