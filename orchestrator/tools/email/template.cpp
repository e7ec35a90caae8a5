/*
 * Offers the e-mail tool to the rest of the program: the forms a person fills in, the texts the
 * agent reads, and the steps from a form to a working handler. Config turns a form into the stored
 * document, and Build wraps that document in a named instance. Later calls get the document back
 * as text and parse it anew, so the object keeps no account between calls, just room_, with the
 * roots, dialer, clock and uploads handed to each mailbox. Bind serves kinds with a password;
 * SignIn and BindGranted serve those with an OAuth grant.
 */
#include "tools/email/template.h"

#include <regex>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::tools::email {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// One budget for the whole of Test: incoming and outgoing share the same 60 seconds.
constexpr auto kTestLimit = std::chrono::seconds(60);

constexpr std::string_view kDescription =
    "Connect the agent to one mailbox so it can search it, read what is in it and send mail from it. It talks to the "
    "mail provider directly. Every message it wants to send is shown to you first and goes only once you approve it, "
    "and reading never marks anything as read.";

// Ends the hints of the kinds that have a password field. The two that sign in have none, so their
// hints leave it out.
constexpr std::string_view kKeepPassword = "- Editing later, leave the password blank to keep the one already saved.";

// The steps name form fields by their labels (Callback URL, Client ID, Client secret), so a label
// changed in Fields must be changed here too.
const std::string kGoogleHint =
    "A Google Workspace mailbox signs in through your company's own Google app, made once in Google Cloud for all its "
    "people. A personal Gmail address uses **Gmail (app password)** instead.\n\n"
    "1. In [Google Cloud](https://console.cloud.google.com/projectcreate), create or pick a project under your "
    "organisation.\n"
    "2. Turn on the [Gmail API](https://console.cloud.google.com/apis/library/gmail.googleapis.com) for it.\n"
    "3. Set up the [OAuth consent screen](https://console.cloud.google.com/auth/branding) with an app name, your "
    "e-mail and **Internal**, so that only your organisation's people can sign in and Google reviews nothing.\n"
    "4. Open [Clients](https://console.cloud.google.com/auth/clients), create a client of type **Web application** "
    "and add the **Callback URL** shown below as an authorized redirect URI.\n"
    "5. Paste the client's **Client ID** and **Client secret** below with the mailbox's address.\n"
    "6. Press **Sign in**. The tool is saved and Google opens in a new tab.";

// The permissions in step 3 have to match the scopes SignIn asks for, and the labels in steps 2
// and 5 have to match those in Fields.
const std::string kMicrosoftHint =
    "The mailbox signs in through an app registered in your organisation's own Microsoft Entra, made once for all "
    "its people.\n\n"
    "1. In [Microsoft Entra](https://entra.microsoft.com/), open **Entra ID**, **App registrations**, **New "
    "registration**, give it a name and choose **Single tenant only**.\n"
    "2. Under **Authentication** add a **Web** platform with the **Callback URL** shown below as redirect URI. When "
    "that address is a plain-HTTP loopback address, which the portal refuses there, add it in **Manifest** under "
    "`replyUrlsWithType` instead.\n"
    "3. Under **API permissions** add **Office 365 Exchange Online** (in **APIs my organization uses**) with the "
    "delegated permissions `IMAP.AccessAsUser.All` and `SMTP.Send`, then **Grant admin consent**.\n"
    "4. Under **Certificates & secrets** create a **New client secret**.\n"
    "5. Paste the **Application (client) ID** and **Directory (tenant) ID** from the app's **Overview** and the "
    "secret's **Value** below.\n"
    "6. In the [Microsoft 365 admin center](https://admin.microsoft.com/) (**Users**, **Active users**, the person, "
    "**Mail**, **Manage email apps**) make sure **IMAP** and **Authenticated SMTP** are ticked; they stay off while "
    "security defaults are on.\n"
    "7. Press **Sign in**. The tool is saved and Microsoft opens in a new tab.";

// Keeps the field tables below to one line an entry. Required and secret are neighbouring bools,
// so a swapped pair compiles without a word; a password is true, true and an optional secret is
// false, true.
tool::Field F(std::string key, std::string label, std::string type, bool required, bool secret, std::string def,
              int span) {
  return tool::Field{.Key = std::move(key),
                     .Label = std::move(label),
                     .Type = std::move(type),
                     .Required = required,
                     .Secret = secret,
                     .Default = std::move(def),
                     .Span = span};
}

// The key is left empty for the caller to set, because the form has one such choice for each
// server. The option values are the exact words CheckServer accepts.
tool::Field Encryption() {
  tool::Field f = F("", "Encryption", "select", true, false, "tls", 2);
  f.Options = {{"tls", "SSL/TLS"}, {"starttls", "STARTTLS"}};
  return f;
}

tool::Field AddressField() { return F("address", "Email address", "text", true, false, "", 3); }

// Makes a tenant fit as one segment of the sign-in address: letters, digits and - . _ ~ stay, and
// each other byte becomes a percent sign with two hex digits, so "a/b" turns into "a%2Fb" and
// cannot add a path level.
std::string PathEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values, which a plain
  // char can hold for text outside ASCII.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Only a pointer to the clock is kept, so the clock must outlive this object. The roots, dialer
// and uploads are moved in.
EmailTemplate::EmailTemplate(mail::Roots roots, mail::Dialer dial, const base::Clock& clock,
                             std::shared_ptr<const Uploads> uploads)
    : room_{.Reach = {.Roots = std::move(roots), .Dial = std::move(dial)},
            .Clock = &clock,
            .Files = std::move(uploads)} {}

std::string EmailTemplate::Description() const { return std::string(kDescription); }

std::vector<tool::Variant> EmailTemplate::Variants() const {
  std::vector<tool::Variant> out;
  // The email:: qualifier is needed: plain Variants() would find this method first and call itself
  // without end.
  for (const auto& v : email::Variants()) out.push_back({v.Key, v.Label});
  return out;
}

// Looks at the driver alone and skips the other checks, so a document that ParseSettings would
// refuse still gets its name. Unreadable text, or a driver missing from the list, gives "".
std::string EmailTemplate::Connects(std::string_view config) const {
  Json doc = base::ParseJsonValue(config);
  if (!doc.is_object()) return "";
  auto it = doc.find("driver");
  if (it == doc.end() || !it->is_string()) return "";
  for (const auto& v : email::Variants()) {
    if (v.Key == it->get<std::string>()) return v.Connects;
  }
  return "";
}

// The keys are a contract with Nest, which looks up these exact strings; a key changed on one side
// would silently read as blank. Whether a field is marked required here is for the form, and
// ParseSettings checks again for itself.
Result<std::vector<tool::Section>> EmailTemplate::Fields(std::string_view variant) const {
  if (variant == "imap") {
    tool::Field imap_security = Encryption();
    imap_security.Key = "imap.security";
    tool::Field smtp_security = Encryption();
    smtp_security.Key = "smtp.security";
    // Host, port and encryption have spans of 3, 1 and 2, which add up to the 6 that username and
    // ca_cert take alone. The outgoing host is not required, because leaving it blank makes a
    // mailbox that only reads. The port defaults, 993 and 465, both go with the default "tls".
    return std::vector<tool::Section>{
        {.Title = "Account",
         .Hint = "The mailbox, and what it signs in with.\n\n"
                 "- Most servers sign in with the email address, so leave Username/Key empty unless yours uses "
                 "something else: an SMTP service usually gives you a username or a key of its own.\n"
                 "- Use an app password where the provider issues them.\n" +
                 std::string(kKeepPassword),
         .Fields = {AddressField(), F("password", "Password", "password", true, true, "", 3),
                    F("username", "Username/Key (typically for SMTP services)", "text", false, false, "", 6)}},
        {.Title = "Servers",
         .Hint = "Where mail is read from and sent through, as your provider publishes them.\n\n"
                 "- Incoming is usually port 993 with SSL/TLS.\n"
                 "- Outgoing is usually port 465 with SSL/TLS, or 587 with STARTTLS. Leave its server empty for a "
                 "mailbox the agent only reads: it then sends nothing.\n"
                 "- CA certificate: only when the servers' certificates come from an authority of their own (a "
                 "company's, a test server's). Paste that authority's certificate (PEM); it is then the only one "
                 "trusted for these servers, and it is kept sealed like the password.",
         .Fields = {F("imap.host", "Incoming (IMAP) server", "text", true, false, "", 3),
                    F("imap.port", "Port", "number", true, false, "993", 1), imap_security,
                    F("smtp.host", "Outgoing (SMTP) server", "text", false, false, "", 3),
                    F("smtp.port", "Port", "number", false, false, "465", 1), smtp_security,
                    F("ca_cert", "CA certificate", "textarea", false, true, "", 6)}},
    };
  }
  // The servers are not asked for: ParseSettings fills them in for each hosted kind.
  if (variant == "gmail") {
    return std::vector<tool::Section>{
        {.Title = "Account",
         .Hint =
             "A Gmail address and an app password for it.\n\n"
             "- Google takes an app password only on an account with 2-Step Verification turned on.\n"
             "- Make one in your Google Account under App passwords, and paste the 16 characters here.\n"
             "- Google cancels every app password when the account's password is changed; make a new one then.\n"
             "- A work or school account cannot make one: use **Google Workspace (sign in with Google)** for it.\n" +
             std::string(kKeepPassword),
         .Fields = {AddressField(), F("password", "App password", "password", true, true, "", 3)}}};
  }
  if (variant == "icloud") {
    return std::vector<tool::Section>{
        {.Title = "Account",
         .Hint = "An iCloud Mail address and an app-specific password for it.\n\n"
                 "- Apple issues one only to an account with two-factor authentication.\n"
                 "- Make it on Apple's account website under App-Specific Passwords, and paste it here.\n"
                 "- Apple cancels every app-specific password when the account's password is changed or reset; make "
                 "a new one then.\n" +
                 std::string(kKeepPassword),
         .Fields = {AddressField(), F("password", "App-specific password", "password", true, true, "", 3)}}};
  }
  if (variant == "google") {
    // The callback field shows an address to copy into the provider's console; Nest never reads it
    // back. The client secret is optional here, and ParseSettings accepts a document without one.
    return std::vector<tool::Section>{
        {.Title = "Account",
         .Hint = kGoogleHint,
         .Fields = {AddressField(), F("client_id", "Client ID", "text", true, false, "", 3),
                    F("client_secret", "Client secret", "password", false, true, "", 6),
                    F("callback", "Callback URL", "callback", false, false, "", 6)}}};
  }
  if (variant == "microsoft365") {
    // Unlike Google, this kind asks for a tenant, since SignIn builds its addresses from it.
    return std::vector<tool::Section>{
        {.Title = "Account",
         .Hint = kMicrosoftHint,
         .Fields = {AddressField(), F("tenant", "Directory (tenant) ID", "text", true, false, "", 3),
                    F("client_id", "Application (client) ID", "text", true, false, "", 3),
                    F("client_secret", "Client secret", "password", false, true, "", 3),
                    F("callback", "Callback URL", "callback", false, false, "", 6)}}};
  }
  return Fail(Errorf("unknown kind of mailbox {}", base::Quote(variant)));
}

// Names top-level members of the document that Stored writes. A new secret member has to be added
// here as well as there.
std::vector<std::string> EmailTemplate::SecretPaths(std::string_view variant) const {
  // ca_cert is listed for imap alone, the one kind whose Config can keep a certificate.
  if (variant == "imap") return {"password", "client_secret", "ca_cert"};
  return {"password", "client_secret"};
}

// The agent reads these descriptions as its instructions, and Build turns them into the input
// schema. Just action is marked required, because what else is needed depends on the action.
// Display repeats the names, so a renamed parameter must be changed in both places.
std::vector<tool::Param> EmailTemplate::Params() const {
  return {
      {"action", "string", true,
       "What to do: search (list messages), read (one message's text), send (a new message or a reply), or folders "
       "(list the folders)."},
      {"folder", "string", false, "The folder to search or read in, as folders names it. INBOX when left out."},
      {"from", "string", false, "search: messages from this address or name."},
      {"to", "array", false, "search: messages to these addresses. send: the recipients, each an email address."},
      {"cc", "array", false, "send: who to copy, each an email address."},
      {"bcc", "array", false, "send: who to copy without the others seeing, each an email address."},
      {"subject", "string", false, "search: words in the subject. send: the subject, one line."},
      {"text", "string", false, "search: words anywhere in the message."},
      {"since", "string", false, "search: messages that arrived on or after this date, YYYY-MM-DD."},
      {"before", "string", false, "search: messages that arrived before this date, YYYY-MM-DD."},
      {"unread", "boolean", false, "search: only messages not yet read."},
      {"limit", "integer", false,
       fmt::format("search: how many of the newest matches to list, up to {} ({} when left out).", 100, 20)},
      {"older_than", "integer", false,
       "search: list only matches older than this uid, to page back through a long result. Pass the oldest uid the "
       "search before listed, with the same filters."},
      {"uid", "integer", false, "read: the message, by the uid a search of the same folder gave."},
      {"body", "string", false,
       "send: the message itself, as plain text or as HTML. HTML is recognised by its tags and goes out formatted, "
       "with a plain-text version made from it."},
      {"attachments", "array", false,
       "send: files to attach, each the file id of something the person uploaded in the chat (shown beside the "
       "file's name where it was attached)."},
      {"reply_to", "integer", false,
       "send: the uid of the message this answers, in folder, so the reply joins its thread. Write the subject and "
       "the recipients yourself."},
  };
}

std::string EmailTemplate::DefaultDescription() const {
  return "Search this mailbox, read its messages and send mail from it. Set action to search, read, send or folders.";
}

// Used by Build when the person writes no guide. The parameter names in it must stay in step with
// Params.
std::string EmailTemplate::DefaultGuide() const {
  return "Find mail with search, then read the one you need by its uid. A search with no filter lists the newest "
         "messages in INBOX; narrow it with from, to, subject, text, since, before and unread. Every search answer "
         "ends with next, which says whether there is more, how to page back (older_than), and when nothing "
         "matched, what was searched and what to change.\n\n"
         "A uid belongs to its folder: read a message in the folder the search ran in.\n\n"
         "To answer a message, send with reply_to set to its uid. Every message waits for the person to approve it "
         "before it goes.\n\n"
         "Add what this mailbox is for, and who writes to it, so the agent works with it competently.";
}

// Runs the form through the same reading as a stored document, so both obey one set of rules. The
// result is normalised: trimmed, and without members the kind does not use. A missing password
// passes here; Build asks for it.
Result<std::string> EmailTemplate::Config(std::string_view variant, const Json& settings) const {
  Json nested = Nest(variant, settings);
  std::string encoded;
  try {
    // Going through text lets ParseSettings stay the only reader. dump throws on invalid UTF-8,
    // which becomes an ordinary error here.
    encoded = nested.dump();
  } catch (...) {
    return Fail("the settings could not be encoded");
  }
  auto read = ParseSettings(encoded);
  if (!read) return Fail(read.error());
  return Stored(*read);
}

Result<tool::Instance> EmailTemplate::Build(const tool::Input& in) const {
  // One letter and up to 48 more characters, 49 in all. It is static because compiling a regex is
  // slow and the pattern never changes.
  static const std::regex alias_form("^[a-z][a-z0-9_]{0,48}$");
  // Trimmed and lowered before the match, so " Sales " is accepted as "sales" and gives the tool
  // name email_sales.
  std::string alias = base::AsciiLower(base::TrimSpace(in.Alias));
  if (!std::regex_match(alias, alias_form)) {
    return Fail("the name must start with a letter and use only lowercase letters, numbers, and underscores");
  }
  auto stored = Config(in.Variant, in.Settings);
  if (!stored) return Fail(stored.error());
  // Reads back the very text that will be stored, so the address and the password check below
  // refer to what is kept and not to the raw form.
  auto c = ParseSettings(*stored);
  if (!c) return Fail(c.error());
  // The same demand ParseConfig makes. A kind that signs in is let through, since it gets its
  // grant later and Stored has already dropped any password.
  if (!c->SignsIn() && c->Password.empty()) return Fail(Errorf("the {} is required", c->PasswordName()));
  tool::Instance out;
  out.Schema.Name = "email_" + alias;
  std::string display(base::TrimSpace(in.DisplayName));
  // A blank name, description or guide, spaces included, falls back to a default, so the schema
  // never shows an empty one.
  out.Schema.FriendlyName = display.empty() ? "Email " + c->Address : display;
  std::string description(base::TrimSpace(in.Description));
  out.Schema.Description =
      description.empty()
          ? fmt::format(
                "Search the mailbox {}, read its messages and send mail from it. Set action to search, read, "
                "send or folders. Read this tool's guide (tool_guide) before sending.",
                c->Address)
          : description;
  out.Schema.InputSchema = tool::InputSchema(Params(), in.ParamDescriptions);
  out.Schema.Kind = std::string(tool::kCustom);
  out.Schema.Risk = std::string(tool::kExternalCommunication);
  out.Schema.Shown = Display();
  // The text is moved out, so stored must not be read after this line; c holds its own copies.
  out.Config = std::move(*stored);
  std::string guide(base::TrimSpace(in.Guide));
  out.Guide = guide.empty() ? DefaultGuide() : guide;
  return out;
}

// For kinds with a password. ParseConfig, not ParseSettings, is used because a handler without its
// password could not log in.
Result<tool::Handler> EmailTemplate::Bind(std::string_view config, std::string_view) const {
  auto c = ParseConfig(config);
  if (!c) return Fail(c.error());
  // Refused here because HandlerOf would get no grant and so no token to sign in with; BindGranted
  // is the way for these kinds.
  if (c->SignsIn()) {
    return Fail(Errorf("this mailbox signs in with {}, so it is bound with that sign-in", c->Provider()));
  }
  return HandlerOf(room_, std::move(*c), nullptr);
}

// The grant is passed on with the settings, so it stays alive for as long as the handler holds it.
Result<tool::Handler> EmailTemplate::BindGranted(std::string_view config, std::string_view,
                                                 std::shared_ptr<tool::Grant> grant) const {
  auto c = ParseConfig(config);
  if (!c) return Fail(c.error());
  return HandlerOf(room_, std::move(*c), std::move(grant));
}

// False both for a kind with a password and for a document that cannot be read, so callers cannot
// tell the two apart from this answer.
bool EmailTemplate::Connectable(std::string_view config) const {
  auto c = ParseSettings(config);
  return c && c->SignsIn();
}

// ParseSettings is enough here: a mailbox whose password is still missing gets its validator.
// Unreadable settings give nullptr, which a caller has to expect.
tool::Validator EmailTemplate::Validator(std::string_view config) const {
  auto c = ParseSettings(config);
  if (!c) return nullptr;
  return CheckOf(room_, std::move(*c));
}

// Like Validator, nullptr for settings that cannot be read, and no demand for a password.
tool::CardListener EmailTemplate::Cards(std::string_view config, std::shared_ptr<tool::Grant>) const {
  auto c = ParseSettings(config);
  if (!c) return nullptr;
  return CardsOf(room_, std::move(*c));
}

// Describes the OAuth request for a kind that signs in; the kinds with a password fall through to
// the error at the end.
Result<tool::SignIn> EmailTemplate::SignIn(std::string_view config) const {
  auto c = ParseSettings(config);
  if (!c) return Fail(c.error());
  tool::SignIn s{.ClientID = c->ClientID, .ClientSecret = c->ClientSecret, .SecretInBody = true};
  // Has the provider's page suggest the mailbox's own address, so a person with several accounts
  // is less likely to pick the wrong one.
  s.AuthorizeParams["login_hint"] = c->Address;
  if (c->Driver == "google") {
    s.AuthorizeURL = "https://accounts.google.com/o/oauth2/v2/auth";
    s.TokenURL = "https://oauth2.googleapis.com/token";
    s.Scope = "https://mail.google.com/";
    // Google hands out a refresh token only for offline access, and on a repeated sign-in only
    // when consent is asked again. Without both, access could end when the first short-lived token
    // expires.
    s.AuthorizeParams["access_type"] = "offline";
    s.AuthorizeParams["prompt"] = "consent";
    return s;
  }
  if (c->Driver == "microsoft365") {
    // The tenant is part of the path, so the sign-in stays with the one organisation it names. A
    // plain domain comes through PathEscape unchanged.
    std::string base = "https://login.microsoftonline.com/" + PathEscape(c->Tenant) + "/oauth2/v2.0/";
    s.AuthorizeURL = base + "authorize";
    s.TokenURL = base + "token";
    // offline_access is what brings a refresh token here, in place of Google's access_type. The
    // other two cover reading and sending.
    s.Scope = "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access";
    return s;
  }
  return Fail("this mailbox signs in with a password");
}

// Tries the real servers with the stored settings, incoming first and then outgoing. The prefix on
// each error tells the person which half failed.
Result<void> EmailTemplate::Test(const base::Context& parent, std::string_view config) const {
  auto c = ParseConfig(config);
  if (!c) return Fail(c.error());
  std::string token;
  if (c->SignsIn()) {
    token = tool::TokensOf(config).AccessToken;
    // Before the first sign-in there is no token to log in with, so the test ends without an error
    // and without connecting.
    if (base::TrimSpace(token).empty()) return {};
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kTestLimit);
  // Runs the cancel function on each way out below, early returns included, so the timeout does
  // not linger after the test. It holds a reference, so it must stay declared after cancel.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  // For a kind with a password the token is empty and the password in the Config is what there is
  // to log in with. Opening the mailbox is the whole incoming test; it is closed again straight
  // away.
  auto box = Mailbox::Open(ctx, token, room_.Reach, *c);
  if (!box) return Fail(Errorf("incoming mail: {}", box.error()));
  (*box)->Close();
  // A mailbox that only reads has no outgoing server, so passing the incoming half is enough.
  if (!c->CanSend()) return {};
  if (auto ok = CheckSending(ctx, token, room_.Reach, *c); !ok) return Fail(Errorf("outgoing mail: {}", ok.error()));
  return {};
}

// What the agent can look up about this mailbox. Settings that cannot be read give an empty
// answer, not an error.
tool::Documentation EmailTemplate::Documentation(std::string_view config) const {
  auto c = ParseSettings(config);
  if (!c) return {};
  tool::Documentation d;
  d.Note = fmt::format(
      "This tool works on the mailbox {}. Start with search, then read a message by the uid the search listed; a "
      "search's answer ends with next, which says how to go on. tool_guide has a topic for each action. The account "
      "and its servers are configured on the tool and cannot be changed by a call, so never ask for or supply a "
      "password.",
      c->Address);
  // The Edges refer to other topics by ID, so a renamed ID must be changed wherever it is named.
  // The limits put into the texts, such as 20 and 100 for search, are written out here and again
  // in Params, and have to be changed together.
  d.Topics = {
      {.ID = "searching",
       .Title = "Finding messages with search",
       .Body = fmt::format(
           "search works in one folder, INBOX when folder is left out, and lists matches newest first; it never "
           "shows a message's text. With no filter it lists the newest messages. Filters combine, and a message "
           "must match all of them: from, to and subject match words in that header, text matches words anywhere "
           "in the message, since and before are days written YYYY-MM-DD compared with the day the message arrived "
           "in this mailbox (before leaves its own day out), and unread keeps only messages not yet read. limit is "
           "how many to list, {} when left out and {} at most. The answer says how many matched, lists messages "
           "with their uid, date, sender, subject and whether they are unread, counts the older matches it left out "
           "in older, and ends with next. To page back, search again with the same filters and older_than set to "
           "the oldest uid listed. When nothing matches, next says what was searched: loosen a filter or try "
           "another folder.",
           20, 100),
       .Edges = {{"reading", "consumer", "when a message in the list is the one you need"},
                 {"folders", "companion", "when nothing matched, or the message may have been filed elsewhere"}}},
      {.ID = "reading",
       .Title = "Reading one message",
       .Body = fmt::format(
           "read returns a message's from, to, cc, date, subject, message_id and text. The uid belongs to the "
           "folder the search ran in, so pass the same folder; a uid the folder does not have is refused, and calls "
           "for a new search. The text is the message's plain-text part, or its HTML part read as text, cut at {} "
           "characters with truncated set. Attachments are listed by name, type and size and never opened. Reading "
           "never marks a message as read.",
           20000),
       .Edges = {{"searching", "prerequisite", "when you have no uid, or the uid was refused"},
                 {"replying", "consumer", "to answer the message you read"}}},
      {.ID = "sending",
       .Title = "Sending a new message",
       .Body = fmt::format(
           "send needs to, a subject (one line) and a body; cc and bcc add recipients, at most {} in all. A body "
           "with HTML tags goes out formatted, with a plain-text version whose links are written out after their "
           "words; Markdown is not drawn. Nothing is added to the body. attachments are the person's uploads, by "
           "file id. The whole message must fit what the outgoing server takes, and a file grows by about a third "
           "when it is encoded; both are tested before the person is asked. Every send waits for the person's "
           "approval on a card that shows the sender, recipients, subject, files and body, and goes exactly as "
           "seen. A declined message is not sent, and must not be sent again unchanged. The answer says sent, "
           "gives the message_id and lists the attached files.",
           100),
       .Edges = {{"replying", "alternative", "when the message answers one in this mailbox"}}},
      {.ID = "replying",
       .Title = "Answering a message so it joins its conversation",
       .Body = "Send with reply_to set to the uid of the message answered, and folder when it is not in INBOX. The "
               "tool reads that message first and adds the headers that thread the answer. The recipients, the "
               "subject (usually \"Re: \" and the subject of the message answered) and the body are yours to "
               "write; the message answered is not quoted. An answer waits for approval like every send.",
       .Edges = {{"reading", "prerequisite", "to know who wrote and what they said before answering"},
                 {"sending", "companion", "for the rules every send follows, and how approval works"}}},
      {.ID = "folders",
       .Title = "Folders, and where a message might be",
       .Body = "folders lists every folder that can be searched, with a role where the server marks one: sent, "
               "drafts, trash, junk, archive, all mail or flagged. Use the names exactly as written. What the "
               "mailbox sent is in the folder marked sent. A message not in INBOX may have been archived or filed: "
               "a folder marked all mail holds every message, else try the one marked archive. Search junk and "
               "trash only when asked, or when a message is known to be missing.",
       .Edges = {{"searching", "consumer", "to search the folder you chose"}}},
  };
  return d;
}

// Picks which parts of a call and its answer are shown, and in what form. Build copies the result
// into the schema, so a change here reaches instances built afterwards.
tool::Display EmailTemplate::Display() const {
  tool::Display d;
  // The folder stands apart from the other parameters because it says where a call works, so it is
  // not repeated in the list below.
  d.Where = {"folder"};
  for (const char* f : {"action", "from", "to", "cc", "bcc", "subject", "text", "since", "before", "unread", "limit",
                        "older_than", "uid", "reply_to"}) {
    d.Sent.push_back(tool::Shown{.Field = f});
  }
  // The body is added after the loop because it is shown as text, where the loop makes plain
  // fields.
  d.Sent.push_back(tool::Text("body"));
  // One list for all four actions: matched and next come with a search, truncated with a read,
  // folders with a listing. The names have to equal the members of the answers.
  d.Answered = {tool::Shown{.Field = "matched"},   tool::Table("messages"),           tool::Shown{.Field = "next"},
                tool::Shown{.Field = "from"},      tool::Shown{.Field = "to"},        tool::Shown{.Field = "cc"},
                tool::Shown{.Field = "date"},      tool::Shown{.Field = "subject"},   tool::Text("text"),
                tool::Table("attachments"),        tool::Shown{.Field = "truncated"}, tool::Table("folders"),
                tool::Shown{.Field = "message_id"}};
  return d;
}

}  // namespace kuv::tools::email
