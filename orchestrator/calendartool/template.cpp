/*
 * Presents the calendar tool to its host: the kinds of account, their forms and setup hints, the
 * parameters and the guide topics, and the steps that build, sign in, test and bind one instance.
 * Build turns a submitted form into a stored config string through StoredConfig and ParseConfig.
 * Bind or BindGranted parses that string again and returns a handler, which obtains a source for
 * the account on each call and passes it to Handle. Google and Microsoft 365 go through SignIn
 * first and are bound with the resulting grant. Handlers, validators, card listeners and Test
 * share the zones, client, clock and base addresses held in setup_.
 */
#include "calendartool/template.h"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <regex>

#include "base/jsonenc.h"
#include "base/text.h"
#include "calendartool/errors.h"
#include "tool/result.h"

namespace kuv::calendartool {

namespace {

// Bounds the listing of calendars in Test, so a server that does not answer cannot hold up the
// person waiting for the result.
constexpr auto kTestLimit = std::chrono::seconds(60);

// The key has to be one that StoredConfig takes for the variant, or the submitted value is dropped
// without a message. This is a form field; tool::Text, used in Display, is something else and
// needs its qualifier there.
tool::Field Text(std::string key, std::string label, bool required, int span) {
  return tool::Field{
      .Key = std::move(key), .Label = std::move(label), .Type = "text", .Required = required, .Span = span};
}

// A server whose certificate comes from an authority the system does not
// trust (a company's own, a test server's). Kept sealed like the
// passwords.
tool::Field CACertField() {
  // Not marked required: StoredConfig leaves ca_cert out when it is blank, and ParseSettings
  // checks a pasted certificate before it is stored. Only the caldav form offers it, and
  // ParseSettings clears it for the other kinds.
  return tool::Field{.Key = "ca_cert",
                     .Label = "CA certificate",
                     .Type = "textarea",
                     .Secret = true,
                     .Help =
                         "Only when the server's certificate comes from an authority of its own: paste that "
                         "authority's certificate (PEM, -----BEGIN CERTIFICATE-----). It is then the only one "
                         "trusted for this server. Leave it empty for a server with an ordinary certificate."};
}

// Differs from Text in its type and in the Secret flag. The keys used with it (password,
// client_secret, feed) are also listed in SecretPaths; a new secret key belongs in both places.
tool::Field Secret(std::string key, std::string label, bool required, int span) {
  return tool::Field{.Key = std::move(key),
                     .Label = std::move(label),
                     .Type = "password",
                     .Required = required,
                     .Secret = true,
                     .Span = span};
}

// Shows the address to register with the provider. StoredConfig does not take this key, so nothing
// of it reaches the stored settings.
tool::Field Callback(int span) {
  return tool::Field{.Key = "callback", .Label = "Callback URL", .Type = "callback", .Span = span};
}

// The hints are Markdown shown with the form. Leaving the password blank works for Config, but
// Build runs ParseConfig, which refuses a blank one, so the saved password has to be back in the
// settings before Build is called. The https rule described here is enforced by CheckServer.
const char* kCalDAVHint =
    "A calendar server that speaks CalDAV, and the account on it. The server address is the CalDAV address your "
    "provider publishes, such as `https://cloud.example.com/remote.php/dav` for Nextcloud; it must start with "
    "`https://`. Where the provider issues app passwords, use one. When editing later, leave the password blank to "
    "keep the one already saved.";

// The name in bold must match the label in Variants, since it tells the person which entry to
// pick. ParseSettings gives the same advice when a personal address is entered anyway.
const char* kGoogleHint =
    "A Google Workspace calendar signs in through your company's own Google app, made once in Google Cloud for all "
    "its people. A personal Google calendar is read through its secret link instead: choose **Published calendar "
    "link (read only)** for it.\n\n"
    "1. In the [Google Cloud console](https://console.cloud.google.com/projectcreate), create or pick a project "
    "under your organisation.\n"
    "2. Turn on the [Google Calendar API](https://console.cloud.google.com/apis/library/calendar-json.googleapis.com) "
    "for it.\n"
    "3. Set up the [OAuth consent screen](https://console.cloud.google.com/auth/branding) with an app name, an "
    "e-mail and **Internal**.\n"
    "4. Under [Clients](https://console.cloud.google.com/auth/clients) create a client of type **Web application** "
    "and add the **Callback URL** shown below as an authorised redirect URI.\n"
    "5. Paste the client's **Client ID** and **Client secret** here, with the account's e-mail address.\n"
    "6. Press **Sign in**: the tool is saved and Google opens in a new tab.";

const char* kICloudHint =
    "An Apple Account and an app-specific password for it. Apple issues one only to an account with two-factor "
    "authentication; make it at [account.apple.com](https://account.apple.com) under **App-Specific Passwords**. "
    "Apple cancels every app-specific password when the account's password is changed or reset, so a new one is "
    "needed then. When editing later, leave the password blank to keep the saved one.";

// The permission named in step 3 is the one SignIn asks for in its scope; change them together, or
// the consent granted here no longer covers the sign-in.
const char* kMicrosoftHint =
    "The calendar signs in through an app registered in your organisation's own Microsoft Entra, made once for all "
    "its people (the one the mail tool uses will do, with the permission below added).\n\n"
    "1. In [Microsoft Entra](https://entra.microsoft.com), open **Entra ID**, **App registrations**, **New "
    "registration**, and choose **Single tenant only**.\n"
    "2. Under **Authentication** add a **Web** platform with the **Callback URL** below as redirect URI; when that "
    "address starts with `http://127.0.0.1`, add it in **Manifest** under `replyUrlsWithType` instead.\n"
    "3. Under **API permissions** add **Microsoft Graph**, the delegated permission `Calendars.ReadWrite`, then "
    "**Grant admin consent**.\n"
    "4. Under **Certificates & secrets** create a **New client secret**.\n"
    "5. Paste the **Application (client) ID**, the **Directory (tenant) ID** and the secret's **Value** here.\n"
    "6. Press **Sign in**: the tool is saved and Microsoft opens in a new tab.";

// webcal links work because FeedURL rewrites them to https. As the link alone opens the calendar,
// its field is a Secret and its key is in SecretPaths.
const char* kICalHint =
    "A calendar published as a link, read whole on every call and never changed; this is how a personal Google "
    "calendar is reached. In Google Calendar, copy the calendar's **Secret address in iCal format** (Settings, the "
    "calendar, **Integrate calendar**). A published Outlook calendar, or any other, gives an `.ics` link, and a "
    "`webcal://` link works too. A secret link is a password: it is kept sealed, and if it leaks, reset it at its "
    "source and paste the new one. When editing later, leave the link blank to keep the saved one.";

// The guide's chapters, written for the agent that calls the tool. They are the same for all kinds
// of account, so a published link also gets the topics on adding and changing; its note in
// Documentation says that it is read only.
std::vector<tool::Topic> Topics() {
  // Each topic has a key, a title, its text and links to other topics. A link starts with the key
  // of another topic in this list, so renaming a key means changing the links to it as well. The
  // first text goes through fmt::format to take its limits from the constants, so a literal brace
  // there would have to be doubled.
  return {
      {"reading",
       "What is on, with events",
       fmt::format(
           "events lists the events in a stretch of time, on every calendar or the one named by calendar, in time "
           "order.\n\n"
           "- from and to are on the person's own clock, and the answer's zone says which zone that is. Each is a date "
           "(YYYY-MM-DD) or a time (YYYY-MM-DDTHH:MM). A date for to includes that whole day.\n"
           "- Left out: from alone is that one day; neither is the coming week from now. At most a year per call.\n"
           "- An event that started before from and is still on is listed too.\n"
           "- text keeps only events with those words in their title, place or description.\n"
           "- limit is how many are listed, {} when left out and {} at most.\n\n"
           "Each event has an id, a title, start and end, and its calendar. A timed event's start and end are times on "
           "the person's clock; an all-day event's are dates, and its end is its LAST day. A repeating event is listed "
           "once per occurrence, each with an id of its own and the series' id as series.\n\n"
           "The answer: matched (how many events are in the stretch), events (the first of them) and next, a sentence "
           "saying whether there is more and how to read one in full.",
           kDefaultLimit, kMaxLimit),
       {{"one-event", "consumer", "when you need an event's description, place, or who is invited"},
        {"calendars", "companion", "to read one calendar rather than all of them"}}},
      {"one-event",
       "One event in full, with event",
       "event returns one event by the id a list gave: its title, start and end, place, description, organizer, who "
       "is invited and what each answered (accepted, declined, tentative, needs-action), how it repeats when it does, "
       "its status and its link.\n\n"
       "The id of one occurrence of a repeating event returns that occurrence, as it was changed if it was. An id "
       "that is not there is refused with a message saying so: list the events again for it.",
       {{"reading", "prerequisite", "when you have no id, or the id was refused"},
        {"changing", "consumer", "to change or delete the event you read"}}},
      {"adding",
       "Adding an event, with create",
       "create adds an event: title (one line) and start are needed; calendar is needed when the account has more "
       "than one (calendars lists them). start and end are on the person's own clock: two dates make an all-day event "
       "whose end is its LAST day, two times make a stretch. With no end a day is one day and a time is an hour. "
       "location, description (plain text) and attendees (email addresses) are optional, and repeat makes it repeat, "
       "as a calendar rule: FREQ=WEEKLY;BYDAY=MO, FREQ=MONTHLY;COUNT=6, FREQ=DAILY;UNTIL=20261231T235959Z.\n\n"
       "Every create waits for the person to approve it, on a card showing the calendar, when, where, how it repeats "
       "and who is invited, and it is saved exactly as they saw it. The card also says whether the calendar server "
       "itself tells the people invited: some do, and some only list them on the event, telling them nothing. If the "
       "person declines, nothing is saved: do not ask again unchanged.\n\n"
       "The answer is done (created) and the event, with its id.",
       {{"calendars", "prerequisite", "when the account has more than one calendar"},
        {"changing", "alternative", "when the event is already there and should be different"}}},
      {"changing",
       "Changing or deleting an event, with update and delete",
       "Read the event with event first: update and delete need its id and the version that read gave. A change to "
       "an event that has changed since you read it is refused, with a message saying so: read it again and make the "
       "change to what it is now.\n\n"
       "update takes only what is to be different: title, start, end, location, description, attendees (the whole "
       "new list) and repeat (none stops a series repeating). Moving only start keeps the event's length. An empty "
       "location or description clears it.\n\n"
       "Which part of a repeating event changes is decided by the id: the id of one occurrence changes or deletes "
       "only that occurrence, and the id given as series is the whole series. repeat changes a series and so takes "
       "the series' id.\n\n"
       "Both wait for the person's approval, on a card saying what is different, which part of a series it reaches, "
       "and whether the server tells the people invited. The answer is done (changed, with the event as it now is, or "
       "deleted, with the id).",
       {{"one-event", "prerequisite", "to get the id and the version before changing anything"},
        {"adding", "alternative", "when the event does not exist yet"}}},
      {"calendars",
       "The account's calendars",
       "calendars lists every calendar of the account that holds events, each with an id and a name, and read_only "
       "on one that cannot be changed. Give an id as calendar to events to read only that calendar. A published link "
       "holds exactly one calendar.",
       {{"reading", "consumer", "to read what is on one of them"},
        {"adding", "consumer", "to add an event to one of them"}}},
  };
}

}  // namespace

// The clock is kept by address, so it must outlive this object and also the handlers, which carry
// a copy of the setup with the same pointer. The client is shared and stays alive with those
// copies.
CalendarTemplate::CalendarTemplate(Zones zones, std::shared_ptr<const Client> client, const base::Clock& clock,
                                   std::string google_base, std::string graph_base)
    : setup_{std::move(zones), std::move(client), &clock, std::move(google_base), std::move(graph_base)} {}

// The first value of each pair is what Fields and StoredConfig compare against and what is stored
// as driver, so it must stay stable for saved settings. The second is only a label, though hints
// and error messages quote it.
std::vector<tool::Variant> CalendarTemplate::Variants() const {
  return {{std::string(kGoogle), "Google Workspace (sign in with Google)"},
          {std::string(kMicrosoft365), "Microsoft 365 (sign in with Microsoft)"},
          {std::string(kICloud), "iCloud Calendar"},
          {std::string(kCalDAV), "Other calendar server (CalDAV)"},
          {std::string(kICal), "Published calendar link (read only)"}};
}

// Reads the driver directly instead of through ParseSettings, so settings that are incomplete or
// fail a check still get a label. Unreadable JSON and an unknown driver give an empty string.
std::string CalendarTemplate::Connects(std::string_view config) const {
  base::Json j = base::ParseJsonValue(config);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("driver");
  if (it == j.end() || !it->is_string()) return "";
  std::string d = it->get<std::string>();
  if (d == kGoogle) return "Google Workspace";
  if (d == kMicrosoft365) return "Microsoft 365";
  if (d == kICloud) return "iCloud Calendar";
  if (d == kCalDAV) return "CalDAV";
  if (d == kICal) return "Calendar link";
  return "";
}

std::string CalendarTemplate::Description() const {
  return "Connect the agent to one calendar account: it reads the calendars, the events in any stretch of time and "
         "one event in full, and adds, changes and deletes events, each only once you approve it. A published "
         "calendar link is read and never changed. It talks to the calendar provider directly.";
}

// Build uses this when the person leaves the description blank. It is addressed to the agent, and
// the actions it names have to agree with those in Params.
std::string CalendarTemplate::DefaultDescription() const {
  return "This calendar account: its calendars, what is on in any stretch of time, one event in full, and adding, "
         "changing and deleting events. Set action to calendars, events, event, create, update or delete.";
}

// Also a fallback in Build. The last sentence speaks to the person editing the guide, inviting
// them to replace it with something specific to this calendar.
std::string CalendarTemplate::DefaultGuide() const {
  return "List what is on with events: from and to are dates or times on the person's own clock, and the answer says "
         "which zone that is. Repeating events are listed once per occurrence. Every answer ends with next, which "
         "says whether there is more and how to read one event in full (event, with its id).\n\n"
         "Add what this calendar is for, and whose it is, so the agent works with it competently.";
}

// The required marks follow what ParseConfig demands, with the client secret optional in both
// places. An unknown variant is an error here, whereas Connects answers it with an empty string.
base::Result<std::vector<tool::Section>> CalendarTemplate::Fields(std::string_view variant) const {
  if (variant == kCalDAV) {
    return std::vector<tool::Section>{
        {"Account",
         kCalDAVHint,
         {Text("server", "Server address", true, 6), Text("username", "Username", true, 3),
          Secret("password", "Password", true, 3), CACertField()}}};
  }
  if (variant == kGoogle) {
    return std::vector<tool::Section>{
        {"Account",
         kGoogleHint,
         {Text("address", "Email address", true, 3), Text("client_id", "Client ID", true, 3),
          Secret("client_secret", "Client secret", false, 6), Callback(6)}}};
  }
  // There is no server field: ParseSettings supplies Apple's address itself.
  if (variant == kICloud) {
    return std::vector<tool::Section>{
        {"Account",
         kICloudHint,
         {Text("username", "Apple Account email", true, 3), Secret("password", "App-specific password", true, 3)}}};
  }
  // The tenant is asked for only here, because SignIn builds Microsoft's endpoint addresses from
  // it; for Google it is cleared.
  if (variant == kMicrosoft365) {
    return std::vector<tool::Section>{
        {"Account",
         kMicrosoftHint,
         {Text("address", "Email address", true, 3), Text("tenant", "Directory (tenant) ID", true, 3),
          Text("client_id", "Application (client) ID", true, 3), Secret("client_secret", "Client secret", false, 3),
          Callback(6)}}};
  }
  if (variant == kICal) {
    return std::vector<tool::Section>{{"Calendar", kICalHint, {Secret("feed", "Calendar link", true, 6)}}};
  }
  return base::Fail(fmt::format("unknown kind of calendar {}", base::Quote(variant)));
}

// One flat list serves all six actions, so only action can be marked required; which of the others
// are needed depends on the action, and each description therefore begins with the actions it
// applies to. The limit text takes its numbers from the same constants as the guide. A parameter
// added here also needs an entry in Display.
std::vector<tool::Param> CalendarTemplate::Params() const {
  return {
      {"action", "string", true,
       "What to do: calendars (list them), events (what is on in a stretch of time), event (one event in full), or "
       "create, update and delete (each waits for the person's approval)."},
      {"calendar", "string", false,
       "events: one calendar, by the id calendars gave; every calendar when left out. create: the calendar to add the "
       "event to, needed when the account has more than one."},
      {"from", "string", false,
       "events: where the stretch starts, on the person's own clock: a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM. Now "
       "when left out."},
      {"to", "string", false,
       "events: where it ends: a date (that whole day is included) or a time. When left out: the one day from names, "
       "or the coming week when from is left out too."},
      {"text", "string", false, "events: only events with these words in their title, place or description."},
      {"limit", "integer", false,
       fmt::format("events: how many to list, up to {} ({} when left out).", kMaxLimit, kDefaultLimit)},
      {"id", "string", false,
       "event, update, delete: the event, by the id a list of events gave. The id of one occurrence of a repeating "
       "event changes or deletes only that occurrence; its series id is the whole series."},
      {"version", "string", false,
       "update, delete: the version event gave when you read the event. A change to an event that has changed since "
       "is refused."},
      {"title", "string", false, "create, update: the event's title, one line."},
      {"start", "string", false,
       "create, update: when it starts, on the person's own clock: a date YYYY-MM-DD for an all-day event, or a time "
       "YYYY-MM-DDTHH:MM."},
      {"end", "string", false,
       "create, update: when it ends: the LAST day for an all-day event, or a time. When left out, a day is one day "
       "and a time is an hour; an update that moves only start keeps the event's length."},
      {"location", "string", false, "create, update: where it is. Empty clears it."},
      {"description", "string", false, "create, update: what it is about, as plain text. Empty clears it."},
      {"attendees", "array", false,
       "create, update: who is invited, each an email address. On update it is the whole new list."},
      {"repeat", "string", false,
       "create, update: how it repeats, as a calendar rule such as FREQ=WEEKLY;BYDAY=MO or FREQ=MONTHLY;COUNT=6. none "
       "stops a series repeating."},
  };
}

// The variant is ignored and the full list returned, so a given document may lack some of these
// keys; an ical one, for example, has only feed.
std::vector<std::string> CalendarTemplate::SecretPaths(std::string_view) const {
  return {"password", "feed", "client_secret", "ca_cert"};
}

// A document that lacks its password or link is still accepted, because StoredConfig checks with
// ParseSettings; Build is stricter.
base::Result<std::string> CalendarTemplate::Config(std::string_view variant, const base::Json& settings) const {
  return StoredConfig(variant, settings);
}

base::Result<tool::Instance> CalendarTemplate::Build(const tool::Input& in) const {
  // One letter and up to 48 further characters make 49 at most, so with the nine of "calendar_" a
  // tool name has no more than 58. Being static, the pattern is compiled once.
  static const std::regex name_pattern("^[a-z][a-z0-9_]{0,48}$");
  // Trimming and lowercasing come before the match, so " Team_Cal " is accepted and becomes
  // team_cal.
  std::string alias = base::AsciiLower(base::TrimSpace(in.Alias));
  if (!std::regex_match(alias, name_pattern)) {
    return base::Fail("the name must start with a letter and use only lowercase letters, numbers, and underscores");
  }
  // Two passes on purpose: StoredConfig normalises the form and drops keys of other kinds, then
  // ParseConfig reads that result and insists on the secrets. A config that leaves here is thus
  // one that ParseConfig accepts when it is bound.
  auto config = StoredConfig(in.Variant, in.Settings);
  if (!config) return base::Fail(config.error());
  auto parsed = ParseConfig(*config);
  if (!parsed) return base::Fail(parsed.error());
  tool::Instance out;
  // These three are trimmed first so that a text of spaces alone counts as blank and gets its
  // default.
  std::string display(base::TrimSpace(in.DisplayName));
  std::string description(base::TrimSpace(in.Description));
  std::string guide(base::TrimSpace(in.Guide));
  out.Schema.Name = "calendar_" + alias;
  out.Schema.FriendlyName = display.empty() ? "Calendar " + alias : display;
  out.Schema.Description = description.empty() ? DefaultDescription() : description;
  out.Schema.InputSchema = tool::InputSchema(Params(), in.ParamDescriptions);
  out.Schema.Kind = std::string(tool::kCustom);
  // A published link cannot be changed, so it is rated read only. The other kinds can create and
  // alter events that reach invited people.
  out.Schema.Risk = std::string(parsed->Driver == kICal ? tool::kReadOnly : tool::kExternalCommunication);
  // The normalised text is kept, not the submitted form. It still contains the secrets, under the
  // keys SecretPaths names.
  out.Config = *config;
  out.Guide = guide.empty() ? DefaultGuide() : guide;
  return out;
}

// Shared by Bind and BindGranted. The type is written calendartool::Config because the member
// function Config hides the plain name inside this class.
base::Result<tool::Handler> CalendarTemplate::Handler(const calendartool::Config& config,
                                                      std::shared_ptr<tool::Grant> grant) const {
  // The lambda captures a copy of the setup instead of this, so the handler does not depend on the
  // template staying alive. The clock inside is still a pointer and has to last.
  Setup setup = setup_;
  return tool::Handler(
      [setup, config, grant](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
        // SourceFor runs on every call, and source stays in scope until Handle returns, so the
        // reference passed on remains valid. If it fails, the message goes back as a failed tool
        // result, which the agent can read, and not as an error of the handler itself.
        auto source = SourceFor(setup, config, grant);
        if (!source) return tool::Failed(source.error().Message());
        return Handle(setup, ctx, **source, config, call);
      });
}

base::Result<tool::Handler> CalendarTemplate::Bind(std::string_view config, std::string_view) const {
  auto parsed = ParseConfig(config);
  if (!parsed) return base::Fail(parsed.error());
  // These two kinds need a grant, and this path has none to give; refusing now is clearer than a
  // handler whose calls would lack a sign-in.
  if (parsed->Driver == kGoogle || parsed->Driver == kMicrosoft365) {
    return base::Fail(fmt::format("this calendar signs in with {}, so it is bound with that sign-in",
                                  parsed->Driver == kGoogle ? "Google" : "Microsoft"));
  }
  return Handler(*parsed, nullptr);
}

// Does not look at the driver: a caldav config with a null grant binds here just as it does
// through Bind.
base::Result<tool::Handler> CalendarTemplate::BindGranted(std::string_view config, std::string_view,
                                                          std::shared_ptr<tool::Grant> grant) const {
  auto parsed = ParseConfig(config);
  if (!parsed) return base::Fail(parsed.error());
  return Handler(*parsed, std::move(grant));
}

// Uses ParseSettings, so a missing client secret does not matter, but settings that fail a check,
// such as a Google one without a client ID, answer false. The two drivers are those SignIn
// handles.
bool CalendarTemplate::Connectable(std::string_view config) const {
  auto parsed = ParseSettings(config);
  return parsed && (parsed->Driver == kGoogle || parsed->Driver == kMicrosoft365);
}

// Describes the OAuth sign-in for the account; it makes no request itself. The client credentials
// come from the stored settings, and drivers other than the two below end in an error.
base::Result<tool::SignIn> CalendarTemplate::SignIn(std::string_view config) const {
  auto c = ParseSettings(config);
  if (!c) return base::Fail(c.error());
  tool::SignIn s;
  s.ClientID = c->ClientID;
  s.ClientSecret = c->ClientSecret;
  s.SecretInBody = true;
  // Lets the provider preselect the account, so a person with several is less likely to sign in
  // with the wrong one.
  s.AuthorizeParams["login_hint"] = c->Address;
  if (c->Driver == kGoogle) {
    s.AuthorizeURL = "https://accounts.google.com/o/oauth2/v2/auth";
    s.TokenURL = "https://oauth2.googleapis.com/token";
    // Events may be read and changed, but the list of calendars only read.
    s.Scope =
        "https://www.googleapis.com/auth/calendar.events "
        "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
    // Google issues a refresh token only for offline access, and on a repeated sign-in only when
    // consent is asked again. Without both parameters a second sign-in could leave nothing to
    // renew the access with.
    s.AuthorizeParams["access_type"] = "offline";
    s.AuthorizeParams["prompt"] = "consent";
    return s;
  }
  if (c->Driver == kMicrosoft365) {
    // The tenant becomes one path segment, so it is percent-encoded: a slash or question mark in
    // it would otherwise change which address is called.
    std::string base = "https://login.microsoftonline.com/" +
                       boost::urls::encode(c->Tenant, boost::urls::unreserved_chars) + "/oauth2/v2.0/";
    s.AuthorizeURL = base + "authorize";
    s.TokenURL = base + "token";
    // offline_access is Microsoft's way of asking for a refresh token, the counterpart of the
    // access_type parameter above.
    s.Scope = "https://graph.microsoft.com/Calendars.ReadWrite offline_access";
    return s;
  }
  return base::Fail("this calendar does not sign in with an account");
}

// Tries the settings by listing the account's calendars, which needs a reachable server and a
// working sign-in or link. Secrets are required, so a blank password fails before anything is
// contacted.
base::Result<void> CalendarTemplate::Test(const base::Context& parent, std::string_view config) const {
  auto c = ParseConfig(config);
  if (!c) return base::Fail(c.error());
  // No grant is at hand here, so for these kinds success means only that the settings are well
  // formed.
  if (c->Driver == kGoogle || c->Driver == kMicrosoft365) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, kTestLimit);
  // Calls cancel on each way out of the function, which ends the timeout early instead of leaving
  // it to run its 60 seconds.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto source = SourceFor(setup_, *c, nullptr);
  if (!source) return base::Fail(source.error());
  auto list = (*source)->Calendars(ctx);
  if (!list) {
    // The advice is added only when the server refused the sign-in; a timeout or a bad address
    // would make it misleading. A published link has no username or password to check, so it gets
    // the plain error.
    if (c->Driver != kICal && base::Is(list.error(), ErrRefused)) {
      return base::Fail(base::Errorf("{}. Check the username and the {}", list.error(),
                                     c->Driver == kICloud ? "app-specific password" : "password"));
    }
    return base::Fail(list.error());
  }
  // An empty list is treated as a failure: the sign-in worked, but the tool would have nothing to
  // read.
  if (list->empty()) return base::Fail("the account signed in, but it has no calendar that holds events");
  return {};
}

tool::Documentation CalendarTemplate::Documentation(std::string_view config) const {
  auto c = ParseSettings(config);
  // Settings that do not parse give empty documentation, not an error. Missing secrets do not
  // matter here, since ParseSettings lets them pass.
  if (!c) return {};
  tool::Documentation d;
  // Only the opening note depends on the driver: for a link it leaves out the advice on versions,
  // which matters only to update and delete.
  if (c->Driver == kICal) {
    d.Note =
        "This calendar is a published link: it can be read and never changed. Start with events (no arguments lists "
        "the coming week), then read one with event and its id; every events answer ends with next, which says how to "
        "go on. tool_guide has a topic for each part.";
  } else {
    d.Note =
        "Start with events (no arguments lists the coming week on every calendar), then read one with event and its "
        "id; every events answer ends with next, which says how to go on. To change or delete an event, read it with "
        "event first and give its version. tool_guide has a topic for each part.";
  }
  d.Topics = Topics();
  return d;
}

// For tools bound without a sign-in, hence the null grant. The config goes on as text, so unlike
// in Bind its driver is not looked at here.
tool::Validator CalendarTemplate::Validator(std::string_view config) const {
  return ValidatorOf(setup_, config, nullptr);
}

// The same validator with the grant of a signed-in account; pair it with BindGranted as Validator
// is paired with Bind.
tool::Validator CalendarTemplate::ValidatorGranted(std::string_view config, std::shared_ptr<tool::Grant> grant) const {
  return ValidatorOf(setup_, config, std::move(grant));
}

tool::CardListener CalendarTemplate::Cards(std::string_view config, std::shared_ptr<tool::Grant> grant) const {
  return CardsOf(setup_, config, std::move(grant));
}

// Names the fields of a call and of its answer that are displayed, in the order they are added.
// Sent covers all the parameters in Params, so one missing from here would go unseen by the person
// looking at a call.
tool::Display CalendarTemplate::Display() const {
  tool::Display d;
  for (const char* f : {"action", "calendar", "from", "to", "text", "limit", "id", "title", "start", "end", "location",
                        "attendees", "repeat"}) {
    d.Sent.push_back(tool::Shown{f, "", ""});
  }
  // The description can run to several lines, so it is added as text, unlike the short values
  // around it.
  d.Sent.push_back(tool::Text("description"));
  d.Sent.push_back(tool::Shown{"version", "", ""});
  // The list covers the answers of all actions together, and a single answer holds only some of
  // these fields: matched and next belong to events, for instance, and done to a change. events
  // and calendars are lists of entries, so they are shown as tables.
  for (const char* f : {"zone", "from", "to", "matched"}) d.Answered.push_back(tool::Shown{f, "", ""});
  d.Answered.push_back(tool::Table("events"));
  for (const char* f : {"unread", "next", "done", "id", "event"}) d.Answered.push_back(tool::Shown{f, "", ""});
  d.Answered.push_back(tool::Table("calendars"));
  return d;
}

}  // namespace kuv::calendartool
