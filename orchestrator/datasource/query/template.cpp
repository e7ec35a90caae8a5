/*
 * Defines the query tool from form to handler: the fields a person fills in, the document stored
 * from them, the handler bound to that document, and the text the model reads. Form keys are
 * dotted paths that Config folds into nested JSON for ParseConfig, so both sides must agree on the
 * names. Bind, BindAsGiven, Test and Documentation each parse the stored document again. For Bind
 * and Test, Opened turns a kept file's id into a path, while BindAsGiven uses the connection as it
 * stands.
 */
#include "datasource/query/template.h"

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "datasource/tls.h"
#include "sqlguard/analyzer.h"

namespace kuv::datasource::query {

namespace {

// Endpoint is not carried over to the form; Fields reads it from the driver's own field to place
// the access choice.
tool::Field FormField(const Field& f) {
  return tool::Field{.Key = f.Key,
                     .Label = f.Label,
                     .Type = f.Type,
                     .Required = f.Required,
                     .Secret = f.Secret,
                     .Options =
                         [&] {
                           std::vector<tool::Option> out;
                           for (const auto& o : f.Options) out.push_back({o.Value, o.Label});
                           return out;
                         }(),
                     .Default = f.Default,
                     .Help = f.Help,
                     .Span = f.Span};
}

// The "ssh." prefix makes Config gather these values in one ssh object. The fields marked Secret
// are named again in SecretPaths, so the two lists have to stay in step.
std::vector<tool::Field> SSHFields() {
  return {
      {.Key = "ssh.host",
       .Label = "SSH host",
       .Type = "text",
       .Help = "The bastion / jump host to tunnel through. Leave blank for a direct connection.",
       .Span = 4},
      {.Key = "ssh.port", .Label = "SSH port", .Type = "number", .Default = "22", .Span = 2},
      {.Key = "ssh.user", .Label = "SSH user", .Type = "text", .Span = 3},
      {.Key = "ssh.password",
       .Label = "SSH password",
       .Type = "password",
       .Secret = true,
       .Help = "Use this or a private key.",
       .Span = 3},
      {.Key = "ssh.private_key",
       .Label = "SSH private key",
       .Type = "textarea",
       .Secret = true,
       .Help = "PEM private key for the SSH user."},
      {.Key = "ssh.passphrase",
       .Label = "Key passphrase",
       .Type = "password",
       .Secret = true,
       .Help = "Only if the private key is encrypted.",
       .Span = 6},
      {.Key = "ssh.host_key",
       .Label = "Known host key",
       .Type = "textarea",
       .Help = "The bastion's public host key, one line as in authorized_keys (for example ssh-ed25519 AAAA...). "
               "The tunnel connects only to a bastion that presents this key."},
  };
}

// The "policy." keys end up in the object that ParseConfig hands to the policy parser, and the
// "allow." keys in the one it reads for unlocked capabilities. The wording changes with network,
// since a file database has no account whose grants could be taken away.
tool::Section PolicySection(const Driver& d, bool network) {
  tool::Section s;
  s.Title = "Policy";
  std::string reach = network ? "everything the account it connects as can reach" : "everything in the file";
  std::string boundary = network ? "They bind this tool only, not the database account it connects as, so take "
                                   "the grant away from the database account too."
                                 : "They bind this tool only, not the file itself.";
  // PolicyTopic tells the model the same rules in other words, so a change in what the policy
  // enforces touches both texts.
  s.Hint = "Limit what this tool can see. Blank lists mean it sees " + reach +
           ".\n\n- Denylist: everything except what you list. Allowlist: only what you list.\n- One entry per line. "
           "Tables on their own (orders, log_*), fields with their table (customers.ssn, *.password). A * matches "
           "any characters.\n- A hidden field comes back as [hidden]. It cannot be used to filter, join, group or "
           "sort rows: a query that names it in WHERE, HAVING, a join, GROUP BY or ORDER BY is refused.\n\nThe rules "
           "hold through views, CTEs and subqueries. " +
           boundary;
  s.Fields = {
      {.Key = "policy.table_mode",
       .Label = "Table rule",
       .Type = "select",
       .Required = true,
       .Options = {{"denylist", "All tables except the ones I list"}, {"allowlist", "Only the tables I list"}},
       .Default = "denylist",
       .Span = 3},
      {.Key = "policy.field_mode",
       .Label = "Field rule",
       .Type = "select",
       .Required = true,
       .Options = {{"denylist", "All fields except the ones I list"}, {"allowlist", "Only the fields I list"}},
       .Default = "denylist",
       .Span = 3},
      {.Key = "policy.tables",
       .Label = "Tables",
       .Type = "textarea",
       .Help = "One per line: orders, log_*. Blank with a denylist means every table is in reach."},
      {.Key = "policy.fields",
       .Label = "Fields",
       .Type = "textarea",
       .Help = "One per line, each with its table: customers.ssn, *.password. Blank with a denylist means nothing is "
               "hidden."},
  };
  for (const auto& cap : d.Capabilities()) {
    // Covers the four cases: help alone, warning alone, the warning followed by the help, and
    // empty text when the capability has neither.
    std::string help = cap.Warn.empty() ? cap.Help : cap.Help.empty() ? cap.Warn : cap.Warn + " " + cap.Help;
    // Put splits keys at dots while ParseConfig looks for the capability key directly under allow,
    // so a capability key must not contain a dot itself.
    s.Fields.push_back({.Key = "allow." + cap.Key, .Label = cap.Label, .Type = "checkbox", .Help = help, .Span = 6});
  }
  return s;
}

// The lines of a textarea setting, trimmed, blanks left out.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    std::string t(base::TrimSpace(line));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Writes the policy for the model. An allowlist is spelled out, because the model needs to know
// what it may use; a denylist is only said to exist, so the names kept back are not given away.
std::string PolicyTopic(const sqlguard::Policy& p) {
  std::string body =
      "Part of this database is kept back from this tool by its configuration. This is fixed: it is not about your "
      "permissions, it does not change between calls, and rewording a query will not get past it. When you are "
      "refused, say so and move on.\n\n";
  // Anything other than "allowlist", an empty mode included, gets the denylist wording.
  if (p.TableMode == "allowlist") {
    body += "Tables you can reach, and no others:\n";
    // Entries are shown as they were typed, so a pattern stays a pattern: log_* is listed as "-
    // log_*".
    for (const auto& t : Lines(p.Tables)) body += "- " + t + "\n";
  } else {
    body +=
        "Some tables cannot be reached. They are not named here, they are left out when you ask what the database "
        "holds, and they are out of reach through a view, a WITH or a subquery as much as directly.\n";
  }
  body +=
      "\nSome fields come back as [hidden] instead of their value, wherever they are selected, also inside an "
      "expression or an aggregate (then the whole item). Name them only in the select list.\n\n"
      "Three things are refused, and none is worth working around: using a hidden field to filter, join, group or "
      "sort rows (in WHERE, HAVING, a join condition, GROUP BY or ORDER BY), writing to a hidden field, and copying "
      "one into another column with SET. Say so and carry on.\n";
  // There is no other branch: under a field denylist the model learns only that some fields read
  // [hidden], not which.
  if (p.FieldMode == "allowlist") {
    body += "\nFields you can see the value of:\n";
    for (const auto& f : Lines(p.Fields)) body += "- " + f + "\n";
    body += "Every other field of the tables named there is hidden.\n";
  }
  body +=
      "\nA SELECT * is answered with the columns it stands for, with the hidden ones replaced, so it stays a good way "
      "to see what a table holds.";
  return body;
}

// Writes `value` at the dotted path `key` into nested objects.
void Put(base::Json& doc, const std::string& key, const base::Json& value) {
  auto steps = base::Split(key, ".");
  base::Json* at = &doc;
  // Stops one step short, because the last step names the value itself: "ssh.port" enters ssh and
  // then sets port, and a key without a dot skips the loop.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    base::Json& next = (*at)[steps[i]];
    // A missing step reads as null and becomes an object here. A plain value in the way is
    // replaced, so "ssh" set to text is lost once "ssh.port" follows.
    if (!next.is_object()) next = base::Json::object();
    at = &next;
  }
  (*at)[steps.back()] = value;
}

// Strings come back without their quotes and other values as JSON text, so an access of true
// becomes "true" and is refused by Valid like any other wrong word.
std::string Printed(const base::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Null machines means there is no route through the chat application: Fields leaves out its
// checkbox and Bind refuses a document that asks for it. Null guards falls back to the cache from
// Guards(). A cache or machines passed in is kept by pointer and must outlive the template and its
// handlers.
QueryTemplate::QueryTemplate(tool::Machines* machines, GuardCache* guards)
    : machines_(machines), guards_(guards != nullptr ? guards : &Guards()) {}

// Keeps the pointer without owning it, and returns the template so that calls can be chained. With
// a null store Opened refuses each file database.
QueryTemplate& QueryTemplate::KeptDatabases(KeptFiles* kept) {
  kept_ = kept;
  return *this;
}

std::string QueryTemplate::Description() const {
  return "Connect the agent to one database so it can answer questions from real data. The connection details are "
         "stored encrypted on the tool and are never shown to the agent. You choose whether it may read, write or "
         "both, and which tables and fields it is allowed to see.";
}

std::string QueryTemplate::DefaultDescription() const {
  return "Run SQL against this database. The statement goes in sql and its parameter values in params. Read this "
         "tool's guide before writing a query.";
}

std::string QueryTemplate::DefaultGuide() const {
  return "Run exactly one SQL statement per call. Never build a query by pasting values into the SQL string: put a ? "
         "where each value goes and pass the values in params, in order. The access mode (read, write, or both) is "
         "fixed for this tool and enforced on every statement. Reads come back capped; if the result is marked "
         "truncated it is incomplete, so narrow the query rather than reading a cut-off result as whole.\n\nAdd the "
         "tables and columns this database has, and any conventions, so the model writes correct queries against it.";
}

// Display refers to sql and params by these names, so renaming one here means renaming it there.
std::vector<tool::Param> QueryTemplate::Params() const {
  return {
      {"sql", "string", true,
       "The SQL statement to run. One statement only. Use ? placeholders for values and pass them in params."},
      {"params", "array", false, "Optional positional values for the ? placeholders in sql, in order."},
      {"max_rows", "integer", false, "Optional cap on how many rows to return, up to the tool's own limit."},
  };
}

std::vector<tool::Variant> QueryTemplate::Variants() const {
  std::vector<tool::Variant> out;
  // The driver's key is the variant that Fields, Config and Build look up again with Get.
  for (const auto& d : All()) out.push_back({d->Key(), d->Label()});
  return out;
}

tool::Display QueryTemplate::Display() const {
  tool::Display d;
  d.Sent = {tool::SQL("sql"), tool::Text("params")};
  d.Answered = {tool::Table("rows", "columns"), tool::Text("rows_affected"), tool::Text("insert_id")};
  return d;
}

// The driver names its own secret fields; the TLS and SSH ones belong to no driver's list, so they
// are added for each variant, even one without an endpoint.
std::vector<std::string> QueryTemplate::SecretPaths(std::string_view variant) const {
  auto out = SecretFieldKeys(variant);
  for (const char* k : {"tls.client_key", "ssh.password", "ssh.private_key", "ssh.passphrase"}) out.emplace_back(k);
  return out;
}

// Gives the driver's label, or empty text when the document is not a JSON object or names no known
// driver. Nothing else is checked, so a document that ParseConfig would refuse can still be
// labelled.
std::string QueryTemplate::Connects(std::string_view document) const {
  auto doc = base::ParseJson(document);
  if (!doc || !doc->is_object()) return {};
  auto d = Get(doc->value("driver", ""));
  return d ? d->Label() : "";
}

base::Result<std::vector<tool::Section>> QueryTemplate::Fields(std::string_view variant) const {
  auto d = Get(variant);
  if (!d) return base::Fail(base::Errorf("unknown database driver {}", base::Quote(variant)));
  tool::Field access{.Key = "access",
                     .Label = "Access",
                     .Type = "select",
                     .Required = true,
                     .Options = {{"read", "Read only"}, {"write", "Write only"}, {"both", "Read and write"}},
                     .Default = "both",
                     .Help = "What the tool may do: read, write, or both.",
                     .Span = 3};
  tool::Section connection{.Title = "Connection"};
  bool placed = false;
  bool network = HasEndpoint(*d);
  for (const auto& f : d->Fields()) {
    // Puts the access choice before the first field that is not part of the endpoint: fields E, E,
    // x, y come out as E, E, access, x, y.
    if (!placed && !f.Endpoint) {
      connection.Fields.push_back(access);
      placed = true;
    }
    connection.Fields.push_back(FormField(f));
  }
  // Reached when each driver field belongs to the endpoint, or the driver has none; access then
  // goes last, so the form is never without it.
  if (!placed) connection.Fields.push_back(access);
  // Shown only where ticking it can take effect: Bind refuses the chat route without machines, and
  // ParseConfig clears it for a file database.
  if (machines_ != nullptr && network) {
    connection.Fields.push_back(
        {.Key = "reach.chat",
         .Label = "Proxy through Chat UI for local reach",
         .Type = "checkbox",
         .Help = "Tick this for a database on a local network that cannot be reached from the internet, such as one "
                 "in an office. The connection is made from the computer of whoever is using the tool.",
         .Span = 6});
  }
  std::vector<tool::Section> out{connection};
  if (network) {
    tool::Section tls{.Title = "TLS",
                      .Hint = "Secure the connection, and, if the database asks for it, present a client certificate."};
    for (const auto& f : TLSFields()) tls.Fields.push_back(FormField(f));
    out.push_back(std::move(tls));
    out.push_back(tool::Section{
        .Title = "SSH tunnel",
        .Hint = "Reach a database that is only accessible through a bastion. Leave blank for a direct connection.",
        .Fields = SSHFields()});
  }
  // ParseConfig refuses an active policy on a driver without an analyzer, so the form does not
  // offer one there.
  if (sqlguard::Supports(d->Key())) out.push_back(PolicySection(*d, network));
  return out;
}

// Folds the flat form values into one document and runs it through ParseConfig before returning
// it, so a document that cannot be bound is refused at saving time. The parsed result is dropped:
// the text returned keeps the values as they were given, without the trimming and defaults
// ParseConfig applies.
base::Result<std::string> QueryTemplate::Config(std::string_view variant, const base::Json& settings) const {
  base::Json doc = base::Json::object();
  if (settings.is_object()) {
    for (const auto& [key, value] : settings.items()) Put(doc, key, value);
  }
  // Set after the loop, so the variant wins over a "driver" key among the settings.
  doc["driver"] = std::string(variant);
  // Strict makes text that is not valid UTF-8 throw instead of being replaced, so a password is
  // never stored in altered form.
  std::string encoded = doc.dump(-1, ' ', false, base::Json::error_handler_t::strict);
  auto parsed = ParseConfig(encoded);
  if (!parsed) return base::Fail(parsed.error());
  return encoded;
}

// Checks the name, the driver, the access and then the whole configuration, and returns the first
// failure. Only then is the instance filled in, with generated text wherever the person left a
// field blank.
base::Result<tool::Instance> QueryTemplate::Build(const tool::Input& in) const {
  static const std::regex alias_form("^[a-z][a-z0-9_]{0,48}$");
  std::string alias = base::AsciiLower(base::TrimSpace(in.Alias));
  // The name has already been trimmed and lowered, so " Sales_DB" passes as sales_db. The form
  // allows one letter and up to 48 more characters, 49 in all.
  if (!std::regex_match(alias, alias_form)) {
    return base::Fail("the name must start with a letter and use only lowercase letters, numbers, and underscores");
  }
  if (!Get(in.Variant)) return base::Fail(base::Errorf("unknown database driver {}", base::Quote(in.Variant)));
  // The contains test comes first because indexing a const JSON object requires the key to exist.
  // A missing access becomes empty text and is refused below; the form's default is not filled in
  // here.
  std::string access = in.Settings.is_object() && in.Settings.contains("access") ? Printed(in.Settings["access"]) : "";
  if (!Valid(access)) return base::Fail("access must be read, write, or both");
  auto stored = Config(in.Variant, in.Settings);
  if (!stored) return base::Fail(stored.error());
  // For alias sales on mysql with read access this gives "Query sales (mysql, read)". It serves as
  // the friendly name when none is given and is quoted in the generated description.
  std::string generated = fmt::format("Query {} ({}, {})", alias, in.Variant, access);
  tool::Instance out;
  out.Schema.Name = "query_" + alias;
  std::string display(base::TrimSpace(in.DisplayName));
  out.Schema.FriendlyName = display.empty() ? generated : display;
  std::string description(base::TrimSpace(in.Description));
  if (description.empty()) {
    std::string verb = access == kBoth ? "Read from and write to" : access == kWrite ? "Write to" : "Read from";
    description = fmt::format(
        "{} a {} database by running SQL ({}). The statement goes in sql and its parameter values in params. Read "
        "its guide before writing a query.",
        verb, in.Variant, generated);
  }
  out.Schema.Description = description;
  out.Schema.InputSchema = tool::InputSchema(Params(), in.ParamDescriptions);
  out.Schema.Kind = std::string(tool::kCustom);
  // Only "read" is marked read-only; write, both and records are all marked as internal writes.
  out.Schema.Risk = std::string(access == kRead ? tool::kReadOnly : tool::kInternalWrite);
  out.Schema.Shown = Display();
  out.Config = std::move(*stored);
  std::string guide(base::TrimSpace(in.Guide));
  out.Guide = guide.empty() ? DefaultGuide() : guide;
  return out;
}

// Gives the connection to open. A network connection passes through unchanged. For a file database
// the stored Database is an id that the store resolves within the workspace, and the path goes
// into a copy, so the settings keep the id.
base::Result<datasource::Config> QueryTemplate::Opened(int64_t workspace_id, const datasource::Config& c) const {
  auto d = Get(c.Driver);
  if (!d) return base::Fail(base::Errorf("unsupported database driver {}", base::Quote(c.Driver)));
  if (HasEndpoint(*d)) return c;
  // Files are looked up per workspace, so an id of zero or below gets the same answer as having no
  // store.
  if (kept_ == nullptr || workspace_id <= 0) {
    return base::Fail(base::Errorf("this installation keeps no {} databases", d->Label()));
  }
  auto path = kept_->Path(workspace_id, c.Database);
  std::error_code ec;
  // The error_code overload keeps exists from throwing, so a failed check counts as a missing
  // file. An id the store cannot resolve and a file that is gone share one sentence.
  if (!path || !std::filesystem::exists(*path, ec)) {
    return base::Fail("the tool's database is not one this installation keeps. Upload it again, or start a new one");
  }
  datasource::Config out = c;
  out.Database = *path;
  return out;
}

// The document is parsed once, here, and its errors surface at binding. Opened is handed over as a
// function because no workspace is known yet. The lambda holds this, so the template must outlive
// the handler.
base::Result<tool::Handler> QueryTemplate::Bind(std::string_view document, std::string_view) const {
  auto s = ParseConfig(document);
  if (!s) return base::Fail(s.error());
  if (s->ThroughChat && machines_ == nullptr) {
    return base::Fail("this installation cannot reach a database through the chat application");
  }
  return MakeHandler(
      std::move(*s), machines_, [this](int64_t ws, const datasource::Config& c) { return Opened(ws, c); }, *guards_);
}

// For a connection that is ready to use: no id is resolved, so Database reaches the driver as
// written. A document that asks for the chat route is refused, because the handler gets no
// machines to carry it.
base::Result<tool::Handler> QueryTemplate::BindAsGiven(std::string_view document) const {
  auto s = ParseConfig(document);
  if (!s) return base::Fail(s.error());
  if (s->ThroughChat) return base::Fail("a connection KUV worked out is never carried through the chat application");
  return MakeHandler(
      std::move(*s), nullptr,
      [](int64_t, const datasource::Config& c) -> base::Result<datasource::Config> { return c; }, *guards_);
}

// Tries the stored settings in the order a call needs them: parse, resolve the file, open, ping,
// and, with an active policy, compare the policy with the real schema. The first failure is
// returned.
base::Result<void> QueryTemplate::Test(const base::Context& ctx, std::string_view document) const {
  auto s = ParseConfig(document);
  if (!s) return base::Fail(s.error());
  int64_t workspace = tool::WorkspaceOf(ctx);
  auto connection = Opened(workspace, s->Connection);
  if (!connection) return base::Fail(connection.error());
  // Nothing is opened for the chat route, whose connection is made from the user's own computer.
  // Success here means only that the settings parse and resolve.
  if (s->ThroughChat) return {};
  auto conn = Open(*connection);
  if (!conn) return base::Fail(conn.error());
  if (auto p = (*conn)->Ping(ctx); !p) return base::Fail(p.error());
  // Without an active policy there are no names to compare, so the schema is not read.
  if (!s->Policy.Active()) return (*conn)->Close();
  auto schema = (*conn)->Schema(ctx);
  if (!schema)
    return base::Fail(base::Errorf("the policy could not be checked against the database: {}", schema.error()));
  // Built for this check alone from the schema just read, without going through guards_, so the
  // names are compared with the database as it is now.
  auto guard = sqlguard::Guard::New(connection->Driver, CatalogOf(connection->Driver, *schema), s->Policy);
  if (!guard) return base::Fail(guard.error());
  // A guard can be built from rules that match nothing. With a misspelt entry such as custmers.ssn
  // the real field would stay visible, so an unmatched name fails the test.
  if (auto missing = (*guard)->Unmatched(); !missing.empty()) {
    return base::Fail(fmt::format(
        "this database has no {}. Check the spelling, or take that line out: a name that matches nothing has no "
        "effect, so the policy would not do what it looks like it does",
        fmt::join(missing, ", ")));
  }
  return (*conn)->Close();
}

tool::Documentation QueryTemplate::Documentation(std::string_view document) const {
  // Text that is not JSON becomes a JSON null, which the object test on the next line turns into
  // an empty key and so into empty documentation.
  const base::Json doc = base::ParseJson(document).value_or(nullptr);
  std::string key = doc.is_object() ? doc.value("driver", "") : "";
  auto d = Get(key);
  if (!d) return {};
  datasource::Dialect dialect = d->Dialect();
  auto s = ParseConfig(document);
  // Settings that do not parse count as having no policy, so the engine and limits topics are
  // still given as long as the driver is known.
  bool policy = s && s->Policy.Active();
  tool::Documentation out;
  out.Note = "This tool runs against a " + dialect.Name + " database. " + dialect.SQLNote;
  if (policy) {
    out.Note +=
        " Part of this database is kept back from it: some tables cannot be reached, and some fields come back as "
        "[hidden] instead of their value. Ask for this tool's guide before writing a query against it.";
  }
  tool::Topic engine{
      .ID = "engine",
      .Title = "Which database this is, and how to explore it",
      .Body = "This tool queries a " + dialect.Name + " database. " + dialect.SQLNote + "\n\n" + dialect.Introspection,
      .Edges = {{"limits", "companion", "before running a broad or unfamiliar read"}}};
  // The figures are filled in from the constants, so the text follows when a cap or the timeout
  // changes.
  tool::Topic limits{
      .ID = "limits",
      .Title = "Row caps and the heavy-query timeout",
      .Body = fmt::format(
          "A read returns at most {} rows by default and {} at the most; pass max_rows to lower it, and a result "
          "marked truncated is incomplete. A read is given {} seconds: past that it is cancelled on the database (so "
          "a heavy query cannot lock it) and you get its EXPLAIN plan instead of rows. When that happens, read the "
          "plan for a full scan or a missing index and narrow the query with a WHERE, a smaller LIMIT, or an indexed "
          "column.",
          kDefaultRows, kMostRows, kReadTimeout.count()),
      .Edges = {{"engine", "companion", "to recall the engine's introspection commands"}}};
  // Has to come before the topics are copied into out; an edge added to engine afterwards would
  // not reach the result.
  if (policy) {
    engine.Edges.push_back({"policy", "companion", "before assuming a table or a field is there to be read"});
  }
  out.Topics = {engine, limits};
  if (policy) {
    out.Topics.push_back({.ID = "policy",
                          .Title = "What this tool can and cannot see",
                          .Body = PolicyTopic(s->Policy),
                          .Edges = {{"engine", "companion", "to recall how to list what is here"}}});
  }
  return out;
}

}  // namespace kuv::datasource::query
