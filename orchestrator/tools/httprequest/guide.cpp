// The declaration of http_request: its arguments, its guide and its topics.
#include "tools/httprequest/httprequest.h"

namespace kuv::tools::httprequest {
namespace {

using base::Json;

// Builds the declaration of one tool as a plain value: Schema() fills in names, texts, risk,
// timing and display, and takes the argument schema, the guide and the topics from the helpers
// above it. The argument schema and the guide are turned into strings once, on first use, and
// copied into each result, while the topics are built anew per call. Nothing here sends a request.
// The same facts are worded in several places, such as the order json, form, body and the 30 KB
// cut, so a change to one has to be carried through the argument descriptions, the guide and the
// topics together.
tool::Property Arg(std::string name, std::string type, std::string description, Json extra = Json::object()) {
  // Designated initialisers must follow the order in which tool::Property declares its members.
  // The extra keywords default to an empty object, not null, so json, form and body pass {} while
  // method passes its enum and default.
  return {.Name = std::move(name), .Type = std::move(type), .Description = std::move(description), .Extra = extra};
}

// The function-local static is built by the first caller, safely under threads, and lives until
// the program ends, so the returned reference stays valid. The schema is therefore fixed for the
// whole run and cannot depend on configuration.
const std::string& InputSchema() {
  // json, form and body are independent properties, and their precedence is told only in their
  // descriptions: a call giving both json and form still fits these properties. The closing list
  // holds url alone, spelled exactly as its property; the other five are described as optional or
  // as having a default.
  static const std::string schema = tool::ObjectSchema(
      {
          Arg("url", "string",
              "Fully-qualified http(s) URL. Query-string parameters stay on the URL; do not move them into form or "
              "body. Only http and https are allowed.",
              {{"format", "uri"}}),
          Arg("method", "string", "HTTP method to use. Defaults to GET.",
              {{"enum", {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}}, {"default", "GET"}}),
          Arg("headers", "object",
              "Optional request headers, e.g. {\"Authorization\": \"Bearer ...\"}. Do not set Host or "
              "Content-Length; they are handled for you.",
              {{"additionalProperties", {{"type", "string"}}}}),
          Arg("json", "object",
              "Optional object, JSON-encoded and sent with Content-Type application/json unless you set one. Takes "
              "precedence over form and body."),
          Arg("form", "object",
              "Optional key/value pairs sent as application/x-www-form-urlencoded. Pass raw values; they are encoded "
              "for you. Ignored if json is present."),
          Arg("body", "string",
              "Optional raw request body for non-JSON, non-form payloads (XML, GraphQL, NDJSON). Set Content-Type "
              "yourself in headers. Ignored if json or form is present."),
      },
      std::vector<std::string>{"url"});
  return schema;
}

// Hands out one string, serialised on the first call and shared afterwards. Its prose repeats
// rules from InputSchema() and Topics() in other words, so the three are edited together.
const std::string& Guide() {
  // The braces decide the JSON shape: a list whose items are all pairs starting with a string
  // becomes an object, and any other list becomes an array. So parameters is an object, limits is
  // an array of sentences, and items in the second example needs its third pair of braces to be an
  // array of one object, [{"sku":"A-1","quantity":2}]; with two pairs it would be the bare object.
  static const std::string guide =
      Json{
          {"summary",
           "One HTTP round trip to a public address. It returns {status, contentType, body}; read only those fields."},
          {"parameters",
           {
               {"url", "The whole address. Query parameters stay on it, already in the address."},
               {"method", "GET when left out; also POST, PUT, PATCH, DELETE, HEAD and OPTIONS."},
               {"headers",
                "Credentials and any custom headers go here. Never set Host or Content-Length; a User-Agent is added "
                "when you give none."},
               {"json", "An object sent as JSON. It wins over form and body."},
               {"form",
                "Fields sent form-encoded. Values may be strings, numbers, lists or nested objects; pass them raw, "
                "never pre-encoded."},
               {"body",
                "A raw body for anything else (XML, GraphQL, NDJSON). Set its Content-Type in headers yourself."},
           }},
          {"body_precedence",
           {
               "json given: it is the body, sent as application/json unless you set a Content-Type.",
               "no json, form given: the fields are the body, sent as application/x-www-form-urlencoded.",
               "neither, body given: the text is the body, with only the Content-Type you set.",
               "none of them: no body is sent.",
           }},
          {"limits",
           {
               "60 seconds for the whole request, redirects included.",
               "The body of the answer is cut at 30 KB (30,720 bytes), with no mark.",
               "Every redirect target is checked again.",
               "Private, loopback, link-local and reserved addresses are refused, also when a public name resolves to "
               "one. A blocked target stays blocked: do not retry it.",
           }},
          {"result_shape",
           {
               {"success", "{\"status\": 200, \"contentType\": \"application/json\", \"body\": \"...\"}"},
               {"http_errors", "A 4xx or 5xx status is a successful call: inspect the status and the body."},
               {"transient", "A failure with \"retry\": true may be tried again."},
               {"permanent", "A failure without \"retry\" will fail the same way again; change the request."},
           }},
          {"examples",
           {
               {{"url", "https://api.example.com/v1/orders?status=open&limit=20"},
                {"headers", {{"Authorization", "Bearer <token>"}}}},
               {{"url", "https://api.example.com/v1/orders"},
                {"method", "POST"},
                {"json", {{"customer", 42}, {"items", {{{"sku", "A-1"}, {"quantity", 2}}}}}}},
               {{"url", "https://api.example.com/v1/search?page=2"},
                {"method", "POST"},
                {"form", {{"query", "blue shoes"}, {"sizes", {"41", "42"}}}}},
           }},
          {"unsupported",
           {"multipart uploads", "streamed answers and server-sent events", "cookies kept across calls", "WebSockets"}},
      }
          .dump();
  return guide;
}

// Each topic holds an id, a one-line title, its text and its links; a link gives the target id,
// the relation and the situation in which to follow it. Ids are plain strings that nothing here
// checks, so renaming one means changing the links to it too: http_request/errors, for example, is
// named by both overview and large-responses.
std::vector<tool::Topic> Topics() {
  // All seven topics can be reached from overview: form-encoding through body-shapes, and
  // large-responses and blocked through errors. The links form loops, as between auth and
  // body-shapes, so code walking them must remember where it has been. blocked ends the walk with
  // an empty list.
  return {
      {"http_request/overview",
       "What the ability does, and the shape it returns",
       "One call makes one HTTP round trip. The answer is {status, contentType, body}, with the body cut at 30KB. "
       "A 4xx or 5xx status is an answer from the service, not a failure of the tool: read the body to see what it "
       "wants. When the tool itself fails, the answer carries success false and an error sentence.",
       {{"http_request/auth", "companion", "the endpoint needs credentials"},
        {"http_request/body-shapes", "companion", "you are sending a payload (any non-GET with data)"},
        {"http_request/errors", "companion", "a call came back with an error shape"}}},
      {"http_request/auth",
       "Sending credentials: bearer, basic, and API keys",
       "Credentials go in headers. A bearer token: {\"Authorization\": \"Bearer <token>\"}. Basic authentication: "
       "encode user:password in Base64 yourself and send {\"Authorization\": \"Basic <encoded>\"}. An API key header: "
       "the name the service documents, such as {\"X-API-Key\": \"<key>\"}. A key the service wants in the query "
       "string goes on the url. Never set Host or Content-Length.",
       {{"http_request/body-shapes", "companion", "the authenticated request also sends a payload"}}},
      {"http_request/body-shapes",
       "The three body shapes, and which one wins",
       "json, then form, then body: exactly one of them is sent. json goes as application/json, form as "
       "application/x-www-form-urlencoded, body as it is; the winner's Content-Type is set unless you give one in "
       "headers. Query parameters stay on the url whatever the body.",
       {{"http_request/form-encoding", "companion", "you are sending form fields, especially arrays or nested objects"},
        {"http_request/auth", "prerequisite", "you have not yet added the credentials the endpoint needs"}}},
      {"http_request/form-encoding",
       "How form fields are put on the wire",
       "A scalar is sent as name=value. A list is sent with its index in brackets: tags[0]=a&tags[1]=b. A nested "
       "object is sent with its member names in brackets: filter[status]=open. Fields go in name order. A service that "
       "wants one name repeated without brackets (tag=a&tag=b) needs the body written by you, with the Content-Type "
       "application/x-www-form-urlencoded set in headers.",
       {{"http_request/body-shapes", "prerequisite", "you have not yet seen how form relates to json and body"}}},
      {"http_request/large-responses",
       "When the answer is bigger than 30KB",
       "A body longer than 30KB is cut there, with no error and no mark, so what you read is incomplete. Ask for less: "
       "filter on the server with the service's query parameters, ask for one record instead of a list, or page "
       "through the results.",
       {{"http_request/errors", "companion", "you are not sure whether a short body was an error or a truncation"}}},
      {"http_request/errors",
       "Reading failures, and knowing when to retry",
       "An HTTP error status is a normal result: read the body and fix the request by it. A tool failure with "
       "\"retry\": true (a timeout, an unreachable host) may be tried again; one without retry will fail the same way "
       "and should not be.",
       {{"http_request/blocked", "companion", "the error said the target was blocked or in a private range"},
        {"http_request/large-responses", "companion", "the body came back cut off"}}},
      {"http_request/blocked",
       "Blocked targets: what they are and why not to retry",
       "Private, loopback, link-local and reserved addresses are refused, also when a public name resolves to one and "
       "when a redirect leads to one. The refusal is permanent for that target: do not retry it. Tell the person, and "
       "ask for a public address if there is one.",
       {}},
  };
}

}  // namespace

// Inside this namespace the bare name Schema means this function, so the type has to be written
// tool::Schema. Each call returns an independent value that the caller may change without touching
// the shared strings.
tool::Schema Schema() {
  tool::Schema s;
  // The topic ids start with this same name and a slash, as in http_request/auth; rename them
  // together.
  s.Name = "http_request";
  s.FriendlyName = "API request";
  s.Description =
      "Fetch from, or send to, any public web API: weather, rates, lookups, public datasets, status pages, webhooks. "
      "One HTTP(S) request with any method, headers and a json, form or raw body. Read its guide before a tricky call.";
  // Worded for a person deciding about the tool, speaking of the agent in the third person,
  // whereas the description before it addresses the one making the call.
  s.About =
      "Lets the agent call an API: a service that answers a request with data, such as a rates feed, a partner's "
      "system, a public data service, or a webhook that starts something off. It is not a browser and it does not "
      "search the web, it talks to a named service. It can only reach services that are public, never anything on "
      "your own network.";
  s.Kind = std::string(tool::kBuiltin);
  // The risk is set once for the whole tool, not per method, so a GET carries the same level as a
  // DELETE.
  s.Risk = std::string(tool::kExternalCommunication);
  s.FriendlyNarration = "Fetching external data";
  s.Async = true;
  // Leaves 15 seconds beyond the 60 that the guide gives the whole request, redirects included, so
  // the request's own limit runs out first. Keep this the larger of the two if either changes.
  s.AsyncTimeout = std::chrono::seconds(75);
  // These strings repeat the six argument names from InputSchema() and must match them exactly.
  // The json and raw payloads are shown as bodies, the rest as text, form fields among them.
  s.Shown.Sent = {tool::Text("method"), tool::Text("url"),  tool::Text("headers"),
                  tool::Body("json"),   tool::Text("form"), tool::Body("body")};
  // The names are the fields of the result, {status, contentType, body}. The second argument names
  // the field that tells the type of the body, which the sent bodies do not have: their type, if
  // given, sits inside headers.
  s.Shown.Answered = {tool::Text("status"), tool::Body("body", "contentType")};
  s.InputSchema = InputSchema();
  s.Guide = Guide();
  s.Topics = Topics();
  return s;
}

}  // namespace kuv::tools::httprequest
