/*
 * Presents one HTTP API as a configurable tool: the form for each kind of authentication, the
 * texts an agent reads, and the way from a filled form to a callable handler. Config turns form
 * values into one JSON text and lets Parse check it, and Build puts that text into the instance.
 * Handler, SignIn, Test and Documentation are each given the text and parse it afresh, so no
 * settings are kept between calls. What the template does keep is the client, the token store and
 * the machines pointer, which it passes to the handlers it makes.
 */
#include "apitool/template.h"

#include <regex>

#include "apitool/settings.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/forms.h"

namespace kuv::apitool {

namespace {

using tool::Field;
using tool::Section;

// Shared by the two OAuth variants that show a callback field, so both give the same instruction.
const char* const kCallbackHelp =
    "Copy this into the application you create at the service. It is matched character for character, so paste it "
    "rather than typing it.";
const char* const kScopeHelp = "Space separated, if the service wants them. Leave empty otherwise.";

// The first word of each pair is what gets stored. SignIn compares it with body, and Parse fills
// in basic when it is missing and refuses other words such as post.
const std::vector<tool::Option> kClientSentIn = {{"basic", "The Authorization header"}, {"body", "The request body"}};

// The part of the form that is the same for every variant. A dotted key is a path into the stored
// document, so reach.chat ends up as chat inside reach and is what Parse reads into ThroughChat.
// The default of 30 seconds agrees with what Parse uses when the timeout is missing, zero or
// negative; change both together.
Section APISection() {
  return Section{
      "The API",
      "The address every call is made under. A path the agent asks for is resolved UNDER this and cannot leave it, so "
      "this is what bounds the tool: point it at one API, not at a whole host you also keep other things on.\n\n"
      "If the API has a root of its own, keep it in the address, such as https://api.example.com/v1: the agent then "
      "asks for \"/invoices\" rather than \"/v1/invoices\".",
      {
          Field{.Key = "base_url",
                .Label = "Base address",
                .Type = "text",
                .Required = true,
                .Help = "For example https://api.example.com/v1",
                .Span = 4},
          Field{.Key = "timeout_seconds",
                .Label = "Timeout (seconds)",
                .Type = "number",
                .Default = "30",
                .Help = "How long one call may take before it is given up on.",
                .Span = 2},
          Field{.Key = "extra_headers",
                .Label = "Additional parameters in headers",
                .Type = "pairs",
                .Help = "Sent as headers on every call: a version, an account id, a tenant. Not for a key or a token: "
                        "those go on the Authentication tab, where they are encrypted and hidden from the agent.",
                .Span = 6},
          Field{.Key = "extra_query",
                .Label = "Additional parameters in the query string",
                .Type = "pairs",
                .Help = "Sent in the query string on every call.",
                .Span = 6},
          Field{.Key = "reach.chat",
                .Label = "Proxy through Chat UI for local reach",
                .Type = "checkbox",
                .Help = "Tick this for a API on a local network that cannot be reached from the internet, such as one "
                        "in an office. The connection is made from the computer of whoever is using the tool.",
                .Span = 6},
      }};
}

// Both keys land in the policy object. The verbs arrive from the text area as one text with line
// breaks, which Config splits through Lines before storing. The option values are the stored
// words, and Documentation compares the mode with allowlist exactly.
Section PolicySection() {
  return Section{
      "Policy",
      "Which HTTP verbs this tool may use. The verb is the whole rule, deliberately: what a path means is the API's "
      "own "
      "business and cannot be known from here, while what a verb DOES is the same everywhere, and the line worth "
      "drawing is between reading and changing.\n\n"
      "- Denylist uses anything except what you list. It starts with the four that change things, which makes an "
      "agent that can read the API without altering it.\n"
      "- Allowlist is stronger: only what you list is used.\n"
      "- One verb per line, from GET, HEAD, OPTIONS, POST, PUT, PATCH, DELETE.\n\n"
      "Whether a call stops to ask a person is the agent's setting, not this one.",
      {
          Field{.Key = "policy.mode",
                .Label = "Rule",
                .Type = "select",
                .Required = true,
                .Options = {{"denylist", "Every verb except the ones I list"}, {"allowlist", "Only the verbs I list"}},
                .Default = "denylist",
                .Span = 6},
          Field{.Key = "policy.verbs",
                .Label = "Verbs",
                .Type = "textarea",
                .Default = "DELETE",
                .Help = "One per line.",
                .Span = 6},
      }};
}

// Builds the credential fields for one variant, whose name is compared exactly, so Bearer with a
// capital is unknown. A field marked Secret must also have its path in SecretPaths, and a variant
// added here needs its entry in Variants; nothing ties these lists together but their spelling.
base::Result<Section> AuthSection(std::string_view variant) {
  Section s{"Authentication", "", {}};
  if (variant == "none") {
    // Only the hint is set, so this section has no fields and Config later supplies the auth
    // object itself.
    s.Hint = "None: every call goes out unauthenticated. Right for a public API and nothing else.";
  } else if (variant == "basic") {
    s.Hint = "Sent as `Authorization: Basic`, with the two joined and encoded the way the standard says.";
    // The password is not marked required, in step with Parse, which accepts basic with a username
    // alone.
    s.Fields = {Field{.Key = "auth.user", .Label = "Username", .Type = "text", .Required = true, .Span = 3},
                Field{.Key = "auth.password", .Label = "Password", .Type = "password", .Secret = true, .Span = 3}};
  } else if (variant == "bearer") {
    s.Hint = "Sent as `Authorization: Bearer <token>`, which is what most modern APIs expect.";
    s.Fields = {
        Field{.Key = "auth.token", .Label = "Token", .Type = "password", .Required = true, .Secret = true, .Span = 6}};
  } else if (variant == "api_key") {
    s.Hint =
        "An API key is not one thing, so say where this service wants it. X-API-Key in a header, `Authorization: Token "
        "abc`, and ?api_key=abc are all in use, and a tool that guessed would work on some services and not others.";
    // The defaults describe the common case, a header called X-API-Key. Parse also falls back to
    // header when no placement is given, but it has no fallback for the name and refuses a key
    // without one.
    s.Fields = {
        Field{.Key = "auth.key", .Label = "Key", .Type = "password", .Required = true, .Secret = true, .Span = 6},
        Field{.Key = "auth.placement",
              .Label = "Sent in",
              .Type = "select",
              .Required = true,
              .Options = {{"header", "A header"}, {"query", "The query string"}},
              .Default = "header",
              .Span = 2},
        Field{.Key = "auth.name",
              .Label = "Under the name",
              .Type = "text",
              .Required = true,
              .Default = "X-API-Key",
              .Help = "X-API-Key, Authorization, api_key. The key is sent exactly as you typed it, so a service "
                      "wanting \"Token abc\" takes that as the key.",
              .Span = 4},
    };
  } else if (variant == "oauth_client_credentials") {
    s.Hint =
        "The tool holds its own access to the service. It sends the client ID and secret, gets an access token back, "
        "and asks for another when that one expires. Nobody signs in, and the access is the same for everyone who uses "
        "the tool.";
    // The token URL is required here, unlike in the sign-in variant below, because Parse refuses
    // client credentials without a usable token address. The client ID and secret are both
    // required for the same reason.
    s.Fields = {
        Field{.Key = "callback", .Label = "Callback URL", .Type = "callback", .Help = kCallbackHelp, .Span = 6},
        Field{.Key = "auth.token_url",
              .Label = "Token URL",
              .Type = "text",
              .Required = true,
              .Help = "For example https://login.example.com/oauth2/token",
              .Span = 6},
        Field{.Key = "auth.client_id", .Label = "Client ID", .Type = "text", .Required = true, .Span = 3},
        Field{.Key = "auth.client_secret",
              .Label = "Client secret",
              .Type = "password",
              .Required = true,
              .Secret = true,
              .Span = 3},
        Field{.Key = "auth.scope", .Label = "Scope", .Type = "text", .Help = kScopeHelp, .Span = 4},
        Field{.Key = "auth.credentials",
              .Label = "Client sent in",
              .Type = "select",
              .Options = kClientSentIn,
              .Default = "basic",
              .Span = 2},
    };
  } else if (variant == "oauth_authorization_code") {
    s.Hint =
        "A person signs in at the service and approves access, and the agent then acts as them: it sees exactly what "
        "they can see, and the service's audit log carries their name. The approval is given once and kept.";
    // Both URLs may stay empty: SignIn passes the base address along as the place to discover them
    // from, and Parse accepts a document without a sign-in address. One that is filled in must
    // still be a usable http or https address.
    s.Fields = {
        Field{.Key = "callback", .Label = "Callback URL", .Type = "callback", .Help = kCallbackHelp, .Span = 6},
        Field{.Key = "auth.client_id", .Label = "Client ID", .Type = "text", .Required = true, .Span = 3},
        Field{.Key = "auth.client_secret", .Label = "Client secret", .Type = "password", .Secret = true, .Span = 3},
        Field{.Key = "auth.scope", .Label = "Scope", .Type = "text", .Help = kScopeHelp, .Span = 4},
        Field{.Key = "auth.credentials",
              .Label = "Client sent in",
              .Type = "select",
              .Options = kClientSentIn,
              .Default = "basic",
              .Help = "Change this only if the service's documentation says so.",
              .Span = 2},
        Field{.Key = "auth.authorize_url",
              .Label = "Sign-in URL",
              .Type = "text",
              .Help = "For example https://login.example.com/oauth2/authorize",
              .Span = 3},
        Field{.Key = "auth.token_url",
              .Label = "Token URL",
              .Type = "text",
              .Help = "For example https://login.example.com/oauth2/token",
              .Span = 3},
        Field{.Key = "auth.authorize_params",
              .Label = "Extra sign-in parameters",
              .Type = "pairs",
              .Help = "Added to the sign-in URL. Whatever the service requires beyond the protocol: access_type = "
                      "offline for Google, which issues no renewable access without it; audience for Auth0; prompt "
                      "where a service wants one.",
              .Span = 6},
    };
  } else if (variant == "oauth_jwt_bearer") {
    s.Hint =
        "The service gives you a key and a secret. The tool generates a token from them, signs it with the secret, and "
        "sends it with every call, generating another before that one expires. The secret itself is never sent.";
    std::vector<tool::Option> algorithms;
    // One word serves as both stored value and label. Case matters, since Parse refuses hs256.
    for (const char* a : {"HS256", "HS384", "HS512", "RS256", "ES256"}) algorithms.push_back({a, a});
    // The secret is a text area because a PEM key spans several lines. The name decides the form
    // of the header as well: under Authorization the token is sent with Bearer in front, under
    // another name such as X-Token it goes bare. A negative lifetime is refused by Parse, not by
    // this form.
    s.Fields = {
        Field{.Key = "auth.issuer",
              .Label = "Issuer (iss)",
              .Type = "text",
              .Required = true,
              .Help = "The key the service issued.",
              .Span = 6},
        Field{
            .Key = "auth.private_key",
            .Label = "Secret",
            .Type = "textarea",
            .Required = true,
            .Secret = true,
            .Help = "The secret the service issued. For RS256 or ES256 it is a PEM private key instead, pasted whole.",
            .Span = 6},
        Field{.Key = "auth.subject",
              .Label = "Subject (sub)",
              .Type = "text",
              .Help = "Who the token is about. Only where the service asks for one.",
              .Span = 3},
        Field{.Key = "auth.audience",
              .Label = "Audience (aud)",
              .Type = "text",
              .Help = "Who the token is for. Only where the service asks for one.",
              .Span = 3},
        Field{.Key = "auth.lifetime_minutes",
              .Label = "Expires after (exp), minutes",
              .Type = "number",
              .Default = "30",
              .Help = "Services cap this, often at 60.",
              .Span = 2},
        Field{.Key = "auth.algorithm",
              .Label = "Signed with",
              .Type = "select",
              .Options = algorithms,
              .Default = "HS256",
              .Span = 2},
        Field{.Key = "auth.name",
              .Label = "Sent under the name",
              .Type = "text",
              .Default = "Authorization",
              .Help = "The header the token travels in.",
              .Span = 2},
        Field{.Key = "auth.scope",
              .Label = "Scope",
              .Type = "text",
              .Help = "Only where the service wants one, carried inside the token.",
              .Span = 6},
        Field{.Key = "auth.claims",
              .Label = "Extra claims",
              .Type = "pairs",
              .Help = "Anything a service asks for beyond the four above.",
              .Span = 6},
    };
  } else {
    // An unknown variant is an error rather than an empty section; otherwise Fields would offer a
    // form that looks complete but has no place for a credential.
    return base::Fail(base::Errorf("unknown authentication {}", base::Quote(variant)));
  }
  return s;
}

// A text split into trimmed lines without blanks; a list keeps its texts.
base::Json Lines(const base::Json& v) {
  // A value that is neither text nor list, null included, leaves this empty array, so the caller
  // gets a list in every case.
  base::Json out = base::Json::array();
  if (v.is_string()) {
    // For example "GET\n\n post " becomes ["GET", "post"]. The case is left alone here because
    // Parse raises it to capitals.
    for (const auto& line : base::Split(v.get<std::string>(), "\n")) {
      auto t = base::TrimSpace(line);
      if (!t.empty()) out.push_back(std::string(t));
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      // Items that are not text are dropped without an error, so ["GET", 5] becomes ["GET"].
      // Unlike the lines above, the kept ones are neither trimmed nor checked for being blank.
      if (item.is_string()) out.push_back(item);
    }
  }
  return out;
}

// A grant that hands out the access token a tool has stored and never
// renews it.
class StoredToken final : public tool::Grant {
 public:
  explicit StoredToken(std::string token) : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }
  // Gives back the same token whatever it is passed, so asking for a renewal cannot change or
  // replace what is stored.
  base::Result<std::string> Renew(const base::Context&, std::string_view) override { return token_; }

 private:
  std::string token_;
};

// The separator goes in front of each verb once something has been written, so GET and HEAD give
// "GET, HEAD" and an empty list gives an empty text.
std::string JoinComma(const std::vector<std::string>& verbs) {
  std::string out;
  for (const auto& v : verbs) out += (out.empty() ? "" : ", ") + v;
  return out;
}

}  // namespace

// A null client or token store is replaced by a default one. The default Tokens is built from the
// member client_, because the parameter has been moved from by then, so client_ must stay declared
// before tokens_ in the class: members are initialised in that order, whatever this list says. The
// machines pointer may be null, and Handler then refuses settings that go through the chat
// application. It is a plain pointer, so nothing here keeps its target alive.
APITemplate::APITemplate(std::shared_ptr<const Client> client, std::shared_ptr<Tokens> tokens, tool::Machines* machines)
    : client_(client ? std::move(client) : std::make_shared<Client>()),
      tokens_(tokens ? std::move(tokens) : std::make_shared<Tokens>(client_)),
      machines_(machines) {}

std::string APITemplate::Description() const {
  return "Connect the agent to one API you already use, which is how most integrations are built. Its credentials are "
         "stored encrypted on the tool and attached to every call, so the agent uses the service without ever seeing "
         "them, and they are removed from anything it reports back. It can reach only the address you give it, using "
         "only the verbs you allow.";
}

std::string APITemplate::DefaultDescription() const {
  return "Make requests to this API: you give the HTTP verb and the path, and its credentials are attached for you. "
         "Read this tool's guide before the first call, because which paths exist is documented there.";
}

// The agent acts on this text, so what it promises has to stay true of the handler. The body_type
// words are repeated in Params, and the mask is the one RequestHeaders puts in place of the
// credential; a change to either must be made here too.
std::string APITemplate::DefaultGuide() const {
  return "This tool is one API, already authenticated. You supply an HTTP verb, a path under its base address and "
         "parameters; the credentials are attached for you and you never see them.\n\n"
         "THE PATH MAY BE LEFT OUT, and for some tools it must be. When the base address is a single endpoint, such as "
         "a webhook or a listener address, send no path or an empty one: the request then goes to the base address "
         "exactly as configured. Sending \"/\" instead is a different address, and such a service will not answer "
         "it.\n\n"
         "HOW THE BODY IS ENCODED: JSON by default. Use body_type \"form\" with an object for a form, and \"xml\" or "
         "\"text\" with a single string for a document. One API often takes JSON on its resources and a form on its "
         "token route, which is why this is chosen per call.\n\n"
         "MORE THAN ONE OF SOMETHING is a list, in the query and in a form body alike: {\"id\": [1, 2]} is sent as "
         "id=1&id=2, never as text with brackets.\n\n"
         "WHAT THE TOOL ADDS ITSELF: its credential and its configured headers and query parameters, applied after "
         "everything you ask for, so naming one yourself has no effect. Each call reports every header it sent, with "
         "the credential shown as \"****secret****\": that value is not given to you and cannot be obtained another "
         "way. Never put a key, a token or a password in what you send.\n\n"
         "WHICH PATHS EXIST IS NOT IN THIS GUIDE. If this guide ends with a list of written procedures, they are the "
         "API's specification: read the one that fits before guessing a path. Otherwise try the path the API's "
         "conventions suggest; a path that does not exist comes back as the API's own 404, which is an answer and not "
         "a fault.\n\n"
         "WHAT THIS TOOL MAY DO is decided per verb by an administrator. A verb that is not permitted is refused "
         "before "
         "anything is sent. Do not retry it or route around it through another path; say plainly what you were not "
         "able to do.\n\n"
         "Reading a response: status and ok say what happened, and a 4xx or 5xx is the API answering, so read its "
         "body. 429 means slow down; the Retry-After and rate-limit headers come back for that. Paging is the API's "
         "own: its query parameters, the Link header or a next-page field. A response longer than the ceiling is "
         "marked truncated: ask for less rather than the same again.";
}

// The first text of each pair comes back as the variant given to AuthSection, SecretPaths and
// Config, and is stored as the kind. Renaming one would leave documents already stored under the
// old word unreadable to Parse, so only the labels are free to change.
std::vector<tool::Variant> APITemplate::Variants() const {
  return {{"bearer", "Bearer token"},
          {"api_key", "API key"},
          {"basic", "Username and password"},
          {"oauth_client_credentials", "OAuth2, acting as the application"},
          {"oauth_authorization_code", "OAuth2, acting as a person who signs in"},
          {"oauth_jwt_bearer", "JWT"},
          {"none", "None (a public API)"}};
}

// Only the middle section depends on the variant. It is built first, so an unknown name fails the
// whole form before the other two are made.
base::Result<std::vector<tool::Section>> APITemplate::Fields(std::string_view variant) const {
  auto auth = AuthSection(variant);
  if (!auth) return base::Fail(auth.error());
  return std::vector<tool::Section>{APISection(), std::move(*auth), PolicySection()};
}

// The paths are spelled like the field keys in AuthSection. An unknown variant gives an empty
// list, the same as none, so this cannot be used to check a name; Fields can.
std::vector<std::string> APITemplate::SecretPaths(std::string_view variant) const {
  if (variant == "basic") return {"auth.password"};
  if (variant == "bearer") return {"auth.token"};
  if (variant == "api_key") return {"auth.key"};
  if (variant == "oauth_jwt_bearer") return {"auth.private_key"};
  if (variant == "oauth_client_credentials" || variant == "oauth_authorization_code") return {"auth.client_secret"};
  return {};
}

// Only method is required. Path is optional because an empty one means the base address exactly as
// configured. Build combines these entries with the descriptions it is given to make the input
// schema.
std::vector<tool::Param> APITemplate::Params() const {
  return {
      {"method", "string", true,
       "The HTTP verb: GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS. Only the verbs this tool's policy permits will "
       "run."},
      {"path", "string", false,
       "The path under the API's base address, for example /invoices or /invoices/in_123/lines. Leave it out or send "
       "an empty string when the base address is the whole endpoint, which is how a single webhook or listener address "
       "is configured. A whole address is refused: this tool reaches one API and nothing else."},
      {"query", "object", false,
       "Query string parameters as a flat object, including the API's own paging parameters. Values may be strings, "
       "numbers or booleans, or a LIST where the API takes more than one of something: {\"id\": [1, 2]} is sent as "
       "id=1&id=2. Parameters the tool is configured with are added for you and cannot be overridden here."},
      {"body", "object", false,
       "The request body. For POST, PUT and PATCH. An object by default, sent as JSON; for the other encodings see "
       "body_type."},
      {"body_type", "string", false,
       "How to encode the body, when the endpoint does not take JSON: `form` sends an object as "
       "application/x-www-form-urlencoded (which many token and webhook routes require), `xml` and `text` send a "
       "single string as its own characters. Omit it for JSON, which is the default."},
  };
}

// Turns flat form values into the text that is stored. With variant bearer, a base_url and an
// auth.token of t become a document with base_url, an auth object holding kind bearer and token t,
// and driver bearer.
base::Result<std::string> APITemplate::Config(std::string_view variant, const base::Json& settings) const {
  // Settings that are not an object, null included, count as empty, and Parse then refuses them
  // for lacking a base address.
  base::Json doc = tool::Nest(settings.is_object() ? settings : base::Json::object());
  // Test takes a held access token from the grant, so one sent along with the settings must not
  // reach the stored text.
  doc.erase("grant");
  // Setting a member on a text or a number would throw, so a missing or misshapen auth is replaced
  // before the kind is written into it. The variant none sends no auth fields and depends on this.
  if (!doc.contains("auth") || !doc["auth"].is_object()) doc["auth"] = base::Json::object();
  // Written after the settings are in place, so the chosen variant wins over a kind they may
  // carry.
  doc["auth"]["kind"] = std::string(variant);
  doc["driver"] = std::string(variant);
  // A missing policy is left for Parse to deal with. A policy without verbs gets an empty list,
  // which under a denylist means that no verb is held back.
  if (auto it = doc.find("policy"); it != doc.end() && it->is_object()) {
    (*it)["verbs"] = Lines(it->contains("verbs") ? (*it)["verbs"] : base::Json());
  }
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, and this method reports failure through its
    // result, so the exception stops here.
    text = doc.dump();
  } catch (const std::exception&) {
    return base::Fail("the settings could not be encoded");
  }
  if (auto parsed = Parse(text); !parsed) return base::Fail(parsed.error());
  return text;
}

base::Result<tool::Instance> APITemplate::Build(const tool::Input& in) const {
  // One letter and up to 48 more characters, 49 in all: orders_2 passes, while Orders, 2go and _x
  // do not. It is static so the pattern is compiled once.
  static const std::regex name_pattern("^[a-z][a-z0-9_]{0,48}$");
  std::string alias(base::TrimSpace(in.Alias));
  if (!std::regex_match(alias, name_pattern)) {
    return base::Fail("the name must start with a letter and use only lowercase letters, numbers and underscores");
  }
  auto config = Config(in.Variant, in.Settings);
  if (!config) return base::Fail(config.error());
  // Config hands back only text, so it is parsed again to get the tidied base address for the
  // default description.
  auto parsed = Parse(*config);
  if (!parsed) return base::Fail(parsed.error());
  tool::Instance out;
  std::string display(base::TrimSpace(in.DisplayName));
  std::string description(base::TrimSpace(in.Description));
  // The prefix comes after the check, so the alias orders becomes api_orders and the longest
  // possible name has 53 characters.
  out.Schema.Name = "api_" + alias;
  // Blank texts were trimmed to empty above and count as not given. For orders the names fall back
  // to "Call orders" and a sentence naming the API and its base address.
  out.Schema.FriendlyName = display.empty() ? "Call " + alias : display;
  out.Schema.Description =
      description.empty() ? fmt::format("Make requests to the {} API at {}.", alias, parsed->BaseURL) : description;
  out.Schema.InputSchema = tool::InputSchema(Params(), in.ParamDescriptions);
  out.Schema.Kind = std::string(tool::kCustom);
  out.Schema.Risk = std::string(tool::kExternalCommunication);
  // The secrets are still in this text as they were typed; SecretPaths tells the caller where they
  // sit for the variant.
  out.Config = *config;
  // A blank guide stays empty here, unlike the description, which gets a text made for it.
  out.Guide = std::string(base::TrimSpace(in.Guide));
  return out;
}

// The common end of Bind, BindGranted and Test. Parsing happens now, so unreadable settings fail
// when the tool is bound and not at its first call. The grant may be null, as it is from Bind.
base::Result<tool::Handler> APITemplate::Handler(std::string_view config, std::shared_ptr<tool::Grant> grant) const {
  auto parsed = Parse(config);
  if (!parsed) return base::Fail(parsed.error());
  // Checked before a handler exists, because one made without machines would have no way to reach
  // an API on a local network.
  if (parsed->ThroughChat && machines_ == nullptr) {
    return base::Fail("this installation cannot reach an API through the chat application");
  }
  // The client and the token store are shared with every other handler from this template, while
  // the parsed settings are moved in and belong to this one alone.
  return MakeHandler(client_, tokens_, machines_, std::move(*parsed), std::move(grant));
}

base::Result<tool::Handler> APITemplate::Bind(std::string_view config, std::string_view) const {
  return Handler(config, nullptr);
}

base::Result<tool::Handler> APITemplate::BindGranted(std::string_view config, std::string_view,
                                                     std::shared_ptr<tool::Grant> grant) const {
  return Handler(config, std::move(grant));
}

// Settings that cannot be parsed answer false rather than an error. The result has to be tested
// first, since a failed one has no Auth to read.
bool APITemplate::Connectable(std::string_view config) const {
  auto parsed = Parse(config);
  return parsed && parsed->Auth.Kind == "oauth_authorization_code";
}

base::Result<tool::SignIn> APITemplate::SignIn(std::string_view config) const {
  auto parsed = Parse(config);
  if (!parsed) return base::Fail(parsed.error());
  // A reference into parsed, valid until this method returns; the values go into out before then.
  const Auth& a = parsed->Auth;
  tool::SignIn out;
  out.AuthorizeURL = a.AuthorizeURL;
  out.TokenURL = a.TokenURL;
  // Handed over even when both URLs are filled in, so the caller decides whether it is needed.
  out.DiscoverFrom = parsed->BaseURL;
  out.Scope = a.Scope;
  out.ClientID = a.ClientID;
  out.ClientSecret = a.ClientSecret;
  // Parse has already turned a missing choice into basic, so a plain comparison is enough.
  out.SecretInBody = a.Credentials == "body";
  for (const auto& p : a.AuthorizePairs) out.AuthorizeParams[p.Name] = p.Value;
  return out;
}

// Tries the connection in one of two ways. A tool waiting for a sign-in has no credential to try,
// so only its address is probed. In all other cases a real call runs through Handler, which puts
// the policy, the headers and the credential to use as an agent's call would.
base::Result<void> APITemplate::Test(const base::Context& ctx, std::string_view config) const {
  auto parsed = Parse(config);
  if (!parsed) return base::Fail(parsed.error());
  // Trimmed only to see whether a token is there; the grant below gets the token as stored.
  std::string held(base::TrimSpace(parsed->Grant.AccessToken));
  if (parsed->Auth.Kind == "oauth_authorization_code" && held.empty()) {
    // Not signed in yet: whether the address answers at all is what can be
    // tried. Without a boundary no redirect is followed.
    Request probe;
    probe.URL = parsed->BaseURL;
    probe.Headers = {{"User-Agent", std::string(useragent::kUserAgent)}};
    probe.Limit = 0;
    auto res = client_->Do(ctx, probe);
    // The status is not looked at, so a 404 from the base address still counts as reachable. Only
    // a request that fails outright is reported.
    if (!res) return base::Fail(base::Errorf("that address could not be reached: {}", res.error()));
    return {};
  }
  std::string verb;
  // Only verbs that read are tried, since a test must not change anything at the service. HEAD is
  // the second choice; an allowlist holding just POST ends in the error below.
  if (parsed->Policy.Permits("GET").Permitted) {
    verb = "GET";
  } else if (parsed->Policy.Permits("HEAD").Permitted) {
    verb = "HEAD";
  } else {
    return base::Fail("this policy permits neither GET nor HEAD, so the connection cannot be tested");
  }
  std::shared_ptr<tool::Grant> grant;
  // Without a held token the grant stays null. With one, StoredToken keeps the test to that very
  // token, so a stale one shows up as refused instead of being renewed unseen.
  if (!held.empty()) grant = std::make_shared<StoredToken>(parsed->Grant.AccessToken);
  auto handler = Handler(config, grant);
  if (!handler) return base::Fail(handler.error());
  tool::Call call;
  call.Args = base::Json{{"method", verb}, {"path", "/"}}.dump();
  // A call can fail in two ways: with no result at all, handled here, or with a result that marks
  // itself failed, handled below.
  auto r = (*handler)(ctx, call);
  if (!r) return base::Fail(r.error());
  base::Json content = base::ParseJsonValue(r->Content);
  if (r->Failed()) {
    // A failed result may carry its reason in an error member, which reads better than the whole
    // document. Content of another shape is passed on as it is.
    if (content.is_object() && content.contains("error") && content["error"].is_string()) {
      return base::Fail(content["error"].get<std::string>());
    }
    return base::Fail(r->Content);
  }
  // Zero stands for no status found, so content that is not an object or lacks a whole number
  // there is reported as no answer.
  int status = 0;
  if (content.is_object() && content.contains("status") && content["status"].is_number_integer()) {
    status = content["status"].get<int>();
  }
  if (status == 0) return base::Fail("the API did not answer");
  // These two are the answers that speak against the credentials. Others pass, a 404 or 500 among
  // them, because the service was reached and did not turn the credentials down.
  if (status == 401 || status == 403) {
    return base::Fail(base::Errorf("the API answered {}, which means it did not accept these credentials", status));
  }
  return {};
}

tool::Documentation APITemplate::Documentation(std::string_view config) const {
  tool::Documentation doc;
  auto parsed = Parse(config);
  // There is no error to return here, so settings that cannot be parsed give an empty note.
  if (!parsed) return doc;
  doc.Note = fmt::format(" Calls go to {}. ", parsed->BaseURL);
  const Policy& p = parsed->Policy;
  if (p.Mode == "allowlist") {
    doc.Note += "It may only use " + JoinComma(p.Verbs) + ".";
  } else if (!p.Verbs.empty()) {
    doc.Note += "It may not use " + JoinComma(p.Verbs) + ".";
  } else {
    doc.Note += "It may use any HTTP verb.";
  }
  return doc;
}

// The names must match the call's arguments and the members of its result, since they are looked
// up by spelling. Body appears twice for that reason: under Sent it is the argument from Params,
// under Answered it is what the API returned, shown according to content_type. The attached
// headers are the reported ones, in which the credential is already masked.
tool::Display APITemplate::Display() const {
  tool::Display d;
  d.Where = {"request_url"};
  d.Sent = {tool::Text("method"), tool::Text("path"), tool::Body("query"), tool::Body("body")};
  d.Answered = {tool::Text("status"), tool::Body("body", "content_type")};
  d.Attached = {tool::Body("request_headers")};
  return d;
}

}  // namespace kuv::apitool
