// The vocabulary in which every tool of the server is declared, bound and
// called: a tool's declaration (Schema), the functions that run it, one
// invocation (Call), its answer (Result), the approval card a person sees,
// and what a person is shown of a call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kuv::tool {

using base::Json;

// ---- Kinds and risk levels ------------------------------------------------

// Kind: "builtin" tools are given to agents by name, "internal" ones ride
// along with every loadout that names any tool, "custom" tools are made from
// a template, "mcp" tools belong to a connected MCP server.
using Kind = std::string;
inline constexpr std::string_view kBuiltin = "builtin";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kCustom = "custom";
inline constexpr std::string_view kMCP = "mcp";

using RiskLevel = std::string;
inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kInternalWrite = "internal_write";
inline constexpr std::string_view kAdminAction = "admin_action";
inline constexpr std::string_view kFinancialAction = "financial_action";
inline constexpr std::string_view kDestructiveAction = "destructive_action";
inline constexpr std::string_view kExternalCommunication = "external_communication";

// ---- What a person is shown of a call ---------------------------------------

// How a shown field is drawn; empty is plain.
using ShownAs = std::string;

// The companion field a drawing takes by default: "content_type" for "body",
// "columns" for "table", none otherwise.
std::string Paired(std::string_view as);

struct Shown {
  std::string Field;
  ShownAs As;
  std::string With;  // a companion field that qualifies the drawing
};

Shown Text(std::string field, std::string with = {});
Shown Table(std::string field, std::string with = {});
Shown Body(std::string field, std::string with = {});
Shown Command(std::string field, std::string with = {});
Shown SQL(std::string field, std::string with = {});
Shown YAML(std::string field, std::string with = {});
Shown JavaScript(std::string field, std::string with = {});
Shown Payload(std::string field, std::string with = {});
Shown Records(std::string field, std::string with = {});
Shown Value(std::string field, std::string with = {});

struct Display {
  // Fields that say where the call acts; each is read from the answer when
  // the answer has it, else from the arguments.
  std::vector<std::string> Where;
  std::vector<Shown> Sent;      // argument fields shown as what was sent
  std::vector<Shown> Attached;  // answer fields shown beside what was sent
  std::vector<Shown> Answered;  // answer fields shown as the answer
};

// ---- Guide topics -----------------------------------------------------------

// "companion", "alternative", "prerequisite" or "consumer".
using EdgeType = std::string;

struct TopicEdge {
  std::string To;
  EdgeType Type;
  std::string When;  // when to follow it
};

struct Topic {
  std::string ID;  // unique across a loadout
  std::string Title;
  std::string Body;
  std::vector<TopicEdge> Edges;
};

Json ToJson(const TopicEdge& e);
Json ToJson(const Topic& t);

// ---- Settings forms ---------------------------------------------------------

// "text", "password", "textarea", "select", "checkbox".
using FieldType = std::string;

struct Option {
  std::string Value;
  std::string Label;
};

struct Field {
  std::string Key;  // dotted path into the settings document ("policy.mode")
  std::string Label;
  FieldType Type;
  bool Required = false;
  bool Secret = false;
  std::vector<Option> Options;
  std::string Default;
  std::string Help;
  int Span = 0;  // the width the console gives the field
};

struct Section {
  std::string Title;
  std::string Hint;
  std::vector<Field> Fields;
};

Json ToJson(const Option& o);
Json ToJson(const Field& f);
Json ToJson(const Section& s);  // always with a "fields" list

// ---- The declaration --------------------------------------------------------

struct Schema {
  std::string Name;          // passes ValidName
  std::string FriendlyName;  // "Current time"
  std::string Description;   // read by the model
  std::string About;         // read by administrators
  std::vector<Section> Settings;
  // Checks a settings document of this tool before it is stored.
  std::function<base::Result<void>(std::string_view settings_json)> CheckSettings;
  std::string InputSchema;  // JSON Schema of the arguments, as JSON text
  tool::Kind Kind;
  std::string Service;     // the connected outside service (MCP tools)
  std::string RemoteName;  // the tool's own name on that service
  RiskLevel Risk;
  bool RequiresApproval = false;
  bool AlwaysAsk = false;  // ask even where the turn would approve on its own
  std::string ApprovalTitle;
  std::string ApprovalPrompt;
  std::string FriendlyNarration;  // "Checking the time"
  Display Shown;
  bool Hidden = false;             // left out where built-in tools are offered wholesale
  bool Dispatches = false;         // its "call" operation is carried out by the turn loop
  bool Async = false;              // runs beside the turn
  base::Duration AsyncTimeout{0};  // zero takes the turn's default
  std::string Guide;               // JSON text, served whole by the tool guide
  std::vector<Topic> Topics;
  std::string DefinitionHash;  // digest of an outside tool's definition

  // ApprovalTitle, else FriendlyName, else Name.
  std::string ConfirmTitle() const;
  // ApprovalPrompt, else the card sentence of Risk.
  std::string ConfirmDescription() const;
  // About, else Description.
  std::string AdminDescription() const;
};

// The card sentence of a risk level; any other level gives the read-only one.
std::string RiskSentence(std::string_view risk);

// The serialised keys only; functions, display, guide and hash never appear.
Json ToJson(const Schema& s);

// ---- Argument schemas -------------------------------------------------------

// One argument of an input schema: {"type": Type, then the members of Extra
// ("enum", "items"), then "description": Description}.
struct Property {
  std::string Name;
  std::string Type;
  std::string Description;
  Json Extra = Json::object();
};

enum class MemberOrder {
  kDeclared,  // as declared: "type", "properties", "required"
  kSorted,    // every object's members in ascending order of their names
};

// The JSON text of {"type":"object","properties":{...},"required":[...]},
// "required" left out when there is no list.
std::string ObjectSchema(const std::vector<Property>& properties,
                         const std::optional<std::vector<std::string>>& required,
                         MemberOrder order = MemberOrder::kDeclared);

// ---- Names ------------------------------------------------------------------

inline constexpr size_t kMaxNameLength = 64;

// Refuses an empty name, one of more than 64 characters, and one holding
// anything but ASCII letters, digits, "_" and "-".
base::Result<void> ValidName(std::string_view name);

// Every character that ValidName refuses becomes one "_" (a character of
// several bytes too), so the result has as many characters as the input.
std::string UsableName(std::string_view text);

// ---- One invocation ---------------------------------------------------------

// Who a bound tool instance serves: "agent:<n>", "session:<id>" or
// "app:<uid>".
class Owner {
 public:
  Owner() = default;
  explicit Owner(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // The agent number of an "agent:" owner when it is a decimal above 0.
  std::optional<int64_t> Instance() const;
  bool operator==(const Owner&) const = default;

 private:
  std::string text_;
};

Owner OwnerOfAgent(int64_t n);
Owner OwnerOfSession(int64_t id);
Owner OwnerOfApp(std::string_view uid);

struct Call {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;  // the conversation
  std::string DeviceID;   // the person's linked computer; empty when none
  tool::Owner Owner;
  std::string Name;        // the tool name called
  std::string Args;        // the model's arguments, JSON text
  bool NoConfirm = false;  // carry out without a person's confirmation
  // The person's time-zone setting as the caller already read it (empty:
  // none set); unset when the caller did not read it.
  std::optional<std::string> Zone;
};

// ---- Answers ----------------------------------------------------------------

// "bad_arguments", "denied", "blocked", "transient" or "failed"; empty on
// success.
using ErrorKind = std::string;
inline constexpr std::string_view kBadArguments = "bad_arguments";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kTransient = "transient";
inline constexpr std::string_view kFailed = "failed";

struct Result {
  std::string Content;  // JSON text the model reads
  bool StopToolLoop = false;
  bool SkipFinalPass = false;  // carried along; the loop acts on StopToolLoop
  ErrorKind Err;

  bool Failed() const { return !Err.empty(); }
};

struct Validation {
  bool OK = false;
  tool::Result Result;         // the call's answer when not OK; the call then does not run
  std::string ApprovalTitle;   // replaces the schema's for this call
  std::string ApprovalPrompt;  // likewise
  // Replaces the schema's risk on this call's card: what the call does
  // may be less (or more) than the worst the tool can do. Empty claims
  // none of the risk levels.
  std::optional<RiskLevel> Risk;
  bool NeedsApproval = false;   // needs approval although the schema does not ask
  bool ApprovalWaived = false;  // needs none unless the schema always asks
};

struct Preview {
  std::string Kind;  // how the front end draws it
  Json Data;
};

struct Card {
  std::string Title;
  std::string Description;
  std::optional<tool::Preview> Preview;
};

Json ToJson(const Card& c);

// ---- The functions that run a tool ----------------------------------------

// Errors are failures of the server itself; everything the model should
// read comes back as a Result.
using Handler = std::function<base::Result<Result>(const base::Context&, const Call&)>;
using Validator = std::function<Validation(const base::Context&, const Call&)>;
using CardListener = std::function<base::Result<Card>(const base::Context&, const Call&)>;

struct Tool {
  tool::Schema Schema;
  Handler Handle;  // required
  Validator Validate;
  CardListener Card;
};

}  // namespace kuv::tool
