// The browser tool's declaration: a headless browser on the person's own
// computer, driven by Playwright there. The server only declares it and
// sends its calls.
#include "tools/machine/computer.h"

#include <array>

namespace kuv::tools::machine {

using base::Json;

namespace {

Json BrowserProp(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

template <typename Values>
Json OneOf(const Values& values, std::string_view description) {
  Json e = Json::array();
  for (auto v : values) e.push_back(v);
  return {{"type", "string"}, {"enum", e}, {"description", description}};
}

constexpr std::array<std::string_view, 24> kActions = {"navigate",
                                                       "navigate_back",
                                                       "snapshot",
                                                       "take_screenshot",
                                                       "click",
                                                       "type",
                                                       "fill_form",
                                                       "press_key",
                                                       "select_option",
                                                       "hover",
                                                       "drag",
                                                       "drop",
                                                       "file_upload",
                                                       "wait_for",
                                                       "resize",
                                                       "tabs",
                                                       "handle_dialog",
                                                       "console_messages",
                                                       "network_requests",
                                                       "network_request",
                                                       "exec_js",
                                                       "save_session",
                                                       "forget_session",
                                                       "close"};

Json Input() {
  Json field = {{"type", "object"},
                {"properties",
                 {{"element", {{"type", "string"}}},
                  {"target", {{"type", "string"}}},
                  {"name", {{"type", "string"}}},
                  {"type", {{"type", "string"}, {"enum", {"textbox", "checkbox", "radio", "combobox", "slider"}}}},
                  {"value", Json::object()}}},
                {"required", {"target", "name", "type", "value"}}};
  Json clip = {{"type", "object"},
               {"properties",
                {{"x", {{"type", "number"}}},
                 {"y", {{"type", "number"}}},
                 {"width", {{"type", "number"}}},
                 {"height", {{"type", "number"}}}}},
               {"required", {"x", "y", "width", "height"}}};
  Json modifiers = {{"type", "array"},
                    {"items", {{"type", "string"}, {"enum", {"Alt", "Control", "ControlOrMeta", "Meta", "Shift"}}}},
                    {"description", "click: modifier keys held"}};
  Json p = {
      {"action", OneOf(kActions,
                       "What to do. navigate a url; snapshot lists every control with a ref; take_screenshot saves "
                       "a picture and answers its path (read it with read_image; never act on it); drop needs "
                       "paths or data; network_request takes a number network_requests printed; save_session keeps "
                       "the current site signed in after the application ends; forget_session signs a site out; "
                       "close closes the page.")},
      {"url", BrowserProp("string", "navigate; tabs (new): the address")},
      {"target", BrowserProp("string", "A ref from the snapshot (e12) or a unique element selector")},
      {"element",
       BrowserProp("string", "With target: a human-readable description of the element, shown to the person")},
      {"text", BrowserProp("string", "type: the text to type; wait_for: the text to wait for")},
      {"submit", BrowserProp("boolean", "type: press Enter after typing")},
      {"slowly", BrowserProp("boolean", "type: one character at a time")},
      {"fields", {{"type", "array"}, {"items", field}, {"description", "fill_form: the fields to fill"}}},
      {"key", BrowserProp("string", "press_key: a key name such as ArrowLeft, or a character")},
      {"values", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "select_option: the options"}}},
      {"doubleClick", BrowserProp("boolean", "click: double instead of single")},
      {"button", OneOf(std::initializer_list<std::string_view>{"left", "right", "middle"}, "click: defaults to left")},
      {"modifiers", modifiers},
      {"startElement", BrowserProp("string", "drag: the start, described")},
      {"startTarget", BrowserProp("string", "drag: the start")},
      {"endElement", BrowserProp("string", "drag: the end, described")},
      {"endTarget", BrowserProp("string", "drag: the end")},
      {"paths",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "file_upload, drop: absolute file paths; left out in file_upload, the chooser is cancelled"}}},
      {"data",
       {{"type", "object"},
        {"additionalProperties", {{"type", "string"}}},
        {"description", "drop: MIME type -> data"}}},
      {"time", BrowserProp("number", "wait_for: seconds")},
      {"textGone", BrowserProp("string", "wait_for: text to wait to disappear")},
      {"width", BrowserProp("number", "resize: window width")},
      {"height", BrowserProp("number", "resize: window height")},
      {"operation",
       OneOf(std::initializer_list<std::string_view>{"list", "new", "close", "select"}, "tabs: what to do")},
      {"tab", BrowserProp("number", "tabs: index from 0, for close and select")},
      {"accept", BrowserProp("boolean", "handle_dialog: accept it")},
      {"promptText", BrowserProp("string", "handle_dialog: the answer to a prompt")},
      {"level", OneOf(std::initializer_list<std::string_view>{"error", "warning", "info", "debug"},
                      "console_messages: each level includes the more severe ones; default info")},
      {"all",
       BrowserProp("boolean", "console_messages: all since the session began, not just since the last navigation")},
      {"static", BrowserProp("boolean", "network_requests: include successful static resources")},
      {"filter", BrowserProp("string", "network_requests: only addresses matching this regular expression")},
      {"index", BrowserProp("number", "network_request: the request's number from network_requests, from 1")},
      {"part", OneOf(std::initializer_list<std::string_view>{"request-headers", "request-body", "response-headers",
                                                             "response-body"},
                     "network_request: only this part")},
      {"script",
       BrowserProp("string",
                   "exec_js: the body of an async function; a bare return sends back a JSON value in js_result; "
                   "await works at the top level; wrapping it in an immediately invoked function loses the "
                   "value")},
      {"depth", BrowserProp("number", "snapshot: limit of the tree's depth")},
      {"boxes", BrowserProp("boolean", "snapshot: add each element's box [box=x,y,width,height] in CSS pixels")},
      {"type", OneOf(std::initializer_list<std::string_view>{"png", "jpeg"}, "take_screenshot: format, default png")},
      {"fullPage", BrowserProp("boolean", "take_screenshot: the whole scrollable page; not with an element")},
      {"clip", clip},
  };
  return {{"type", "object"}, {"properties", p}, {"required", {"action"}}};
}

struct Edge {
  const char* to;
  const char* type;
  const char* when;
};

struct TopicText {
  const char* id;
  const char* title;
  const char* body;
  std::vector<Edge> edges;
};

std::vector<tool::Topic> Topics() {
  const std::vector<TopicText> all = {
      {"order",
       "The order that works",
       "navigate, then snapshot, then act with a ref from the snapshot as target. Every action that changes the page "
       "answers with a fresh snapshot.",
       {{"target", "prerequisite", "before your first action: it is how you say which element"},
        {"snapshot", "companion", "to see the page"},
        {"refusals", "consumer", "when an action is refused"},
        {"blocked", "consumer", "when every action is refused"},
        {"debugging", "alternative", "when the page itself misbehaves"}}},
      {"target",
       "target and element",
       "target is a ref from the latest snapshot (e12) or a unique selector; element describes it in words for the "
       "person who approves.",
       {{"snapshot", "producer", "refs come from it"}, {"refusals", "consumer", "when a target is not found"}}},
      {"snapshot",
       "The snapshot",
       "An accessibility tree of the page with a ref for every control; depth limits it, boxes adds positions.",
       {{"target", "consumer", "to act on what it lists"}, {"screenshot", "alternative", "to see pixels"}}},
      {"screenshot",
       "take_screenshot",
       "Saves a picture of the page and answers its path; read it with read_image. It is never a basis for actions.",
       {{"snapshot", "prerequisite", "to know what to picture"},
        {"target", "companion", "to picture one element"},
        {"window", "companion", "to picture at a given size"}}},
      {"actionability",
       "Actionability: what is checked first",
       "Before acting, Playwright waits for the element to be visible, stable, enabled and to receive events.",
       {{"refusals", "consumer", "when the checks time out"}, {"click", "companion", "clicking waits for them"}}},
      {"refusals",
       "Reading a refusal",
       "A refusal names what failed: a ref that is stale, an element that is covered or disabled. Take a snapshot "
       "and try again with a fresh ref.",
       {{"target", "prerequisite", "refs go stale"}, {"actionability", "prerequisite", "what was waited for"}}},
      {"click",
       "click",
       "Clicks the target; doubleClick, button and modifiers change how.",
       {{"actionability", "prerequisite", "what is checked first"}, {"type", "companion", "to fill what was clicked"}}},
      {"type",
       "type",
       "Types text into the target; submit presses Enter, slowly types one character at a time.",
       {{"press_key", "alternative", "for single keys"}, {"refusals", "consumer", "when the field cannot take text"}}},
      {"press_key",
       "press_key",
       "Presses one key, such as ArrowLeft or Enter, or a character.",
       {{"type", "alternative", "for text"}, {"click", "companion", "to focus first"}}},
      {"select_option",
       "select_option",
       "Selects options of a select element by their values or labels.",
       {{"snapshot", "prerequisite", "to find the select element"}}},
      {"absent",
       "What this browser cannot do",
       "No network mocking, no offline mode, no tracing or video. Search engines refuse headless browsers.",
       {{"order", "alternative", "what it does do"}, {"screenshot", "alternative", "to record what you saw"}}},
      {"forms",
       "fill_form",
       "Fills several fields at once; a checkbox takes true or false, a combobox the option's text.",
       {{"type", "alternative", "for one field"}, {"snapshot", "prerequisite", "to find the fields"}}},
      {"drag",
       "drag and drop",
       "drag moves from startTarget to endTarget; drop drops paths or data on the target.",
       {{"files", "alternative", "to upload through a chooser"},
        {"actionability", "prerequisite", "both ends are checked"}}},
      {"files",
       "file_upload",
       "Answers an open file chooser with paths; without paths it cancels the chooser.",
       {{"blocked", "prerequisite", "a chooser blocks every other action"},
        {"drag", "alternative", "drop files instead"}}},
      {"waiting",
       "wait_for",
       "Waits for text to appear, to disappear, or for a number of seconds.",
       {{"refusals", "consumer", "when it times out"}, {"order", "companion", "between actions on a slow page"}}},
      {"window",
       "resize",
       "Sets the window's size, for pages that change with it.",
       {{"snapshot", "consumer", "to see the page at that size"}}},
      {"tabs",
       "tabs",
       "operation lists, opens (with url), closes or selects tabs; tab counts from 0.",
       {{"blocked", "alternative", "when a dialog holds the current tab"}}},
      {"blocked",
       "When the page is waiting on something",
       "An open dialog or file chooser makes every other action refuse: answer it with handle_dialog or file_upload.",
       {{"files", "consumer", "a file chooser"}, {"tabs", "alternative", "work in another tab"}}},
      {"debugging",
       "Why a page is not working",
       "Read the console and the network requests before guessing.",
       {{"console", "producer", "its messages"}, {"network", "producer", "its requests"}}},
      {"console",
       "console_messages",
       "The page's console messages at a level and above; all reaches back to the start.",
       {{"network", "companion", "requests that failed"}, {"debugging", "producer", "part of the picture"}}},
      {"network",
       "network_requests and network_request",
       "network_requests lists requests with numbers from 1; network_request shows one of them, or one part of it.",
       {{"console", "companion", "messages about them"}, {"debugging", "producer", "part of the picture"}}},
      {"exec_js",
       "exec_js",
       "Runs the body of an async function in the page; a bare return sends back a JSON value in js_result.",
       {{"waiting", "alternative", "to wait on a condition of your own"},
        {"snapshot", "alternative", "to read what the tree does not show"},
        {"sessions", "companion", "to check a sign-in"}}},
      {"sessions",
       "Staying signed in",
       "save_session keeps the current site signed in after the application ends; forget_session signs it out.",
       {{"exec_js", "companion", "to check the sign-in"}, {"forms", "companion", "to sign in first"}}},
  };
  std::vector<tool::Topic> topics;
  for (const auto& t : all) {
    tool::Topic topic{.ID = std::string("browser/") + t.id, .Title = t.title, .Body = t.body};
    for (const auto& e : t.edges) topic.Edges.push_back({std::string("browser/") + e.to, e.type, e.when});
    topics.push_back(std::move(topic));
  }
  return topics;
}

}  // namespace

tool::Schema BrowserSchema() {
  tool::Schema s;
  s.Name = "browser";
  s.FriendlyName = "Browser";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kExternalCommunication);
  s.Description =
      "Reads and uses web pages in a browser on the person's own computer. Take a snapshot first: it lists every "
      "control on the page with a ref, and a ref is what the other actions point at. Every action answers with a "
      "fresh snapshot, so you can see what changed without asking again. It runs Playwright, so its behaviour and its "
      "arguments are Playwright's. Read its guide before using it.";
  s.About =
      "A browser without a window on the person's computer. It keeps its own cookies, apart from the person's own "
      "browser, and reaches local addresses too (a site being built, an admin page on the office network).";
  s.InputSchema = Input().dump();
  s.Shown.Where = {"action", "element", "url"};
  for (const char* f :
       {"target", "text",  "key",      "values",   "submit", "slowly",    "doubleClick", "button",    "modifiers",
        "depth",  "boxes", "type",     "fullPage", "clip",   "fields",    "startTarget", "endTarget", "paths",
        "data",   "time",  "textGone", "width",    "height", "operation", "tab",         "accept",    "promptText",
        "level",  "all",   "static",   "filter",   "index",  "part",      "script"}) {
    std::string_view field = f;
    s.Shown.Sent.push_back(field == "text"     ? tool::Text("text")
                           : field == "script" ? tool::JavaScript("script")
                                               : tool::Value(std::string(field)));
  }
  for (const char* f :
       {"url",    "title",     "selected", "closed",    "snapshot",  "filled",   "dragged",  "dropped",  "uploaded",
        "waited", "width",     "height",   "tabs",      "handled",   "accepted", "messages", "requests", "status",
        "note",   "js_result", "saved",    "forgotten", "signed_in", "path",     "scrolled", "hidden"}) {
    std::string_view field = f;
    s.Shown.Answered.push_back(field == "snapshot"                        ? tool::YAML("snapshot")
                               : field == "scrolled" || field == "hidden" ? tool::Text(std::string(field))
                                                                          : tool::Value(std::string(field)));
  }
  Json which = Json::object();
  for (auto a : kActions) which[std::string(a)] = "see the action's description and its arguments' 'used by'";
  s.Guide = Json{{"summary", "A headless browser on the person's own computer, running Playwright."},
                 {"the_order_that_works",
                  "navigate, snapshot, then act with a ref as target; every changing action answers with a fresh "
                  "snapshot."},
                 {"naming_an_element", "target is a ref or a unique selector; element describes it for the person."},
                 {"which_arguments_go_with_which_action", which},
                 {"parameters",
                  "action is required. operation is Playwright's action parameter of its tabs tool under another "
                  "name; tab is its index, counted from 0, because index here is the network request's number, "
                  "counted from 1."},
                 {"notes",
                  "Local addresses work. Search engines refuse headless browsers. An open dialog or file chooser makes "
                  "every other action refuse. A screenshot is only a saved path. No network mocking, offline mode, "
                  "tracing or video."}}
                .dump();
  s.Topics = Topics();
  return s;
}

}  // namespace kuv::tools::machine
