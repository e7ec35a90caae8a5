// Templates: configurable kinds of tool. An administrator picks a template,
// fills in its settings form, and gets a custom tool that names the
// template and keeps its settings as JSON (secret settings sealed). This
// holds what every template offers, the optional companions a template may
// add, the registry the App fills at start, and the helpers templates share:
// a tool name from a display name, an input schema from parameters, account
// checks, the reach-through-chat setting, a stored sign-in grant and the
// workspace carried into a connection test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kuv::tool {

// ---- Records ----------------------------------------------------------------

struct Variant {
  std::string Key;
  std::string Label;
};

struct Param {
  std::string Key;
  std::string Type;  // a JSON Schema type: "string", "integer", "array"...
  bool Required = false;
  std::string Description;
};

// What Build is given: the console's form for a new or edited tool.
struct Input {
  std::string Alias;  // the tool's name stem
  std::string Variant;
  Json Settings = Json::object();  // setting key ("ssh.host") -> value
  std::string DisplayName;
  std::string Description;
  std::string Guide;
  // Parameter key -> a description that replaces the template's own.
  std::map<std::string, std::string> ParamDescriptions;
  // Whether the tool asks the person before each call; absent on an edit
  // keeps the stored choice, on a new tool means it does not ask.
  std::optional<bool> RequiresApproval;
};

// What Build gives.
struct Instance {
  tool::Schema Schema;
  std::string Config;  // JSON text to store
  std::string Guide;
};

// What explains a configured tool to the model.
struct Documentation {
  std::string Note;
  std::vector<Topic> Topics;
};

// A service's sign-in endpoints for a template whose tools use OAuth.
struct SignIn {
  std::string AuthorizeURL;
  std::string TokenURL;
  std::string DiscoverFrom;  // an address the endpoints are discovered from
  std::string Scope;
  std::string ClientID;
  std::string ClientSecret;
  bool SecretInBody = false;  // the secret goes in the token request's body
  std::map<std::string, std::string> AuthorizeParams;
};

// A follow-up form of an action.
struct ActionPrompt {
  std::string Action;  // the action that receives the answers
  std::string Token;   // state to send back with the answers
  std::string Title;
  std::string Hint;
  std::string Submit;  // the button's label
  std::vector<Field> Fields;
};

struct ActionResult {
  bool OK = false;
  std::string Message;
  std::optional<ActionPrompt> Prompt;
  std::string Visit;     // an address for the console to open for the person
  std::string Visiting;  // the label of the control that opens it
  Json Set;              // settings keys and values the console writes into the form
};

Json ToJson(const ActionPrompt& p);
Json ToJson(const ActionResult& r);

// A stored sign-in grant, kept in a tool's config under "grant".
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> ConnectedAt;
  int64_t ConnectedBy = 0;
  std::string ConnectedByName;

  // The access token is not blank.
  bool Held() const;
};

// Every member omitted when empty; times in RFC 3339 form.
Json ToJson(const Tokens& t);

// ---- What templates are given -----------------------------------------------

// A tool's sign-in grant, as the App keeps it.
class Grant {
 public:
  virtual ~Grant() = default;
  // The current access token, renewed first when it is about to expire.
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
  // A new access token after the service refused `refused`.
  virtual base::Result<std::string> Renew(const base::Context& ctx, std::string_view refused) = 0;
};

// Connections carried through a person's chat application.
class Machines {
 public:
  virtual ~Machines() = default;
  // A connected byte stream (a socket descriptor, owned by the caller) to
  // host:port from that person's computer; `reason` is shown to them.
  virtual base::Result<int> Dial(const base::Context& ctx, int64_t user_id, const std::string& device_id,
                                 const std::string& host, int port, const std::string& reason) = 0;
  // Whether that person's chat application on that device is linked now.
  virtual bool Online(int64_t user_id, const std::string& device_id) = 0;
};

// ---- The interface ------------------------------------------------------------

// `config` is a tool's settings document as JSON text; `variant` the key of
// one of the template's variants.
class Template {
 public:
  virtual ~Template() = default;
  // The handler that runs calls of a tool with this config.
  virtual base::Result<Handler> Bind(std::string_view config, std::string_view tool_name) const = 0;
  virtual base::Result<Instance> Build(const Input& in) const = 0;
  // The submitted form of one variant (setting key -> value) as a config.
  virtual base::Result<std::string> Config(std::string_view variant, const Json& settings) const = 0;
  // One line saying what this config connects to.
  virtual std::string Connects(std::string_view config) const = 0;
  virtual std::string DefaultDescription() const = 0;
  virtual std::string DefaultGuide() const = 0;
  virtual std::string Description() const = 0;
  virtual tool::Documentation Documentation(std::string_view config) const = 0;
  virtual base::Result<std::vector<Section>> Fields(std::string_view variant) const = 0;
  // The key stored in a tool row: "api", "calendar", "email", "query", "ssh".
  virtual std::string Name() const = 0;
  virtual std::vector<Param> Params() const = 0;
  // Dotted paths of the variant's secret settings, sealed at rest.
  virtual std::vector<std::string> SecretPaths(std::string_view variant) const = 0;
  // Tries a connection; the context carries the workspace (ForWorkspace).
  virtual base::Result<void> Test(const base::Context& ctx, std::string_view config) const = 0;
  virtual std::string Title() const = 0;
  virtual std::vector<tool::Variant> Variants() const = 0;
};

// ---- Optional companions: users ask for each with dynamic_cast -----------------

class Displayed {
 public:
  virtual ~Displayed() = default;
  virtual tool::Display Display() const = 0;
};

class ValidatedTemplate {
 public:
  virtual ~ValidatedTemplate() = default;
  virtual tool::Validator Validator(std::string_view config) const = 0;
};

class GrantedValidatedTemplate {
 public:
  virtual ~GrantedValidatedTemplate() = default;
  virtual tool::Validator ValidatorGranted(std::string_view config, std::shared_ptr<Grant> grant) const = 0;
};

class CardTemplate {
 public:
  virtual ~CardTemplate() = default;
  virtual CardListener Cards(std::string_view config, std::shared_ptr<Grant> grant) const = 0;
};

class ActionTemplate {
 public:
  virtual ~ActionTemplate() = default;
  // Runs a named action of the tool's settings screen (a guided connection
  // test, say) with the person's answers as JSON text.
  virtual base::Result<ActionResult> Action(const base::Context& ctx, std::string_view config, std::string_view action,
                                            std::string_view answers) const = 0;
};

class GrantedTemplate {
 public:
  virtual ~GrantedTemplate() = default;
  virtual base::Result<Handler> BindGranted(std::string_view config, std::string_view tool_name,
                                            std::shared_ptr<Grant> grant) const = 0;
  virtual bool Connectable(std::string_view config) const = 0;
  virtual base::Result<tool::SignIn> SignIn(std::string_view config) const = 0;
};

// ---- The registry -------------------------------------------------------------

// Filled once at start, only read afterwards.
class TemplateRegistry {
 public:
  // A second template of the same Name is a programming error: it stops
  // the program with "template already registered: <name>".
  void Add(std::shared_ptr<const Template> t);
  std::shared_ptr<const Template> Get(std::string_view key) const;
  // Sorted by Name.
  std::vector<std::shared_ptr<const Template>> All() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> templates_;
};

// ---- Shared helpers -----------------------------------------------------------

// A lower-case tool name stem from a name a person typed: only a-z, 0-9 and
// single "_" between runs, starting with a letter, at most 49 characters,
// never ending in "_". Empty when the name holds no letter a-z.
std::string AliasFrom(std::string_view display_name);

// {"properties":{...},"required":[...],"type":"object"} with members in
// ascending order at every level: each parameter with its type and
// description (a non-blank one from `descriptions` replacing it), an empty
// "items" schema for arrays, "required" left out when none is.
std::string InputSchema(const std::vector<Param>& params, const std::map<std::string, std::string>& descriptions);

// The sentences the templates put in front of an administrator unchanged.
base::Result<void> CheckEmailAddress(std::string_view text);
// A directory id (8-4-4-4-12 hexadecimal digits) or a domain of two or more
// labels; the text is not trimmed.
base::Result<void> CheckTenant(std::string_view text);
// An address on one of Google's two consumer mail domains.
bool PersonalGoogle(std::string_view address);

// "1", "on", "yes" or "true", after trimming, in any case.
bool Ticked(std::string_view text);
// Whether a config asks to go through the person's chat application:
// "reach": {"chat": v} when present and not null, else the flat
// "reach.chat"; unreadable settings are not set.
bool ReachChat(std::string_view config);
// The checkbox that sets it; `what` is "API", "database" or "server".
Field ReachChatField(std::string_view what);

// The grant stored in a config; empty tokens when there is none or the
// config cannot be read.
Tokens TokensOf(std::string_view config);

// The workspace a template's connection test runs for.
base::Context ForWorkspace(const base::Context& ctx, int64_t workspace_id);
// 0 when the context carries none.
int64_t WorkspaceOf(const base::Context& ctx);

}  // namespace kuv::tool
