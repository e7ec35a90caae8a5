/*
 * Turns the DevTools events of one page session into a bounded record of console lines, requests,
 * the document count and whatever dialog or file chooser is waiting. StartPageWatch posts a loop
 * that takes events, keeps those of its session and passes them to Apply while holding the
 * recording's lock; Snapshot hands out copies. The loop holds the recording only weakly, so the
 * caller's pointer decides its life, and the destructor cancels the receiver to wake the loop.
 * Missing or mistyped event fields become defaults.
 */
#include "shared/browser/record.h"

#include <limits>

#include "base/executor.h"

namespace kuv::desktop::browser {

namespace {

// A value of another type counts as absent, so callers get either a real string or the fallback.
std::string TextOr(const Json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The pointer leads into obj and is good only while obj lives. A member that is present but null
// gives a pointer, not nullptr.
const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json CopyOrNull(const Json& obj, const char* key) {
  const Json* m = Member(obj, key);
  return m == nullptr ? Json(nullptr) : *m;
}

// The JSON library calls unsigned numbers integers as well, so they are handled apart: one above
// the int64 maximum gives nothing instead of wrapping. Fractions and strings give nothing too.
std::optional<int64_t> SignedInteger(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// "url:line" with the line counted from 1, the url alone, or nothing.
std::string Where(const Json& obj, const char* url_key, const char* line_key) {
  const Json* url = Member(obj, url_key);
  if (url == nullptr || !url->is_string()) return {};
  std::string at = url->get<std::string>();
  if (auto line = SignedInteger(Member(obj, line_key))) at += ":" + std::to_string(*line + 1);
  return at;
}

// Maps the type of a console call to the level words that ConsoleLevelPasses ranks. A failed
// assert counts as an error, and types not named here, such as "log", are info.
std::string ConsoleCallLevel(const std::string& type) {
  if (type == "error" || type == "assert") return "error";
  if (type == "warning") return "warning";
  for (const char* debug :
       {"debug", "trace", "clear", "profile", "profileEnd", "startGroup", "startGroupCollapsed", "endGroup"}) {
    if (type == debug) return "debug";
  }
  return "info";
}

// Tries the most exact form first. A string value is shown without quotes and other values as
// JSON, so ("a", 1) reads as a 1 once joined. Objects usually come with just a description, and
// undefined has only its type.
std::string RenderArgument(const Json& arg) {
  if (const Json* v = Member(arg, "value")) return v->is_string() ? v->get<std::string>() : v->dump();
  if (const Json* d = Member(arg, "description")) return d->is_string() ? d->get<std::string>() : std::string();
  if (const Json* u = Member(arg, "unserializableValue")) {
    if (u->is_string()) return u->get<std::string>();
  }
  return TextOr(arg, "type", "");
}

}  // namespace

// Takes no lock itself, so the caller must hold the recording's. Events with other method names
// change nothing.
void Recording::Apply(const CdpEvent& e) {
  auto& c = content_;
  const Json& p = e.Params;
  // The oldest line makes way once the bound is reached, and LinesDropped counts it. The document
  // number is stamped here, so the 0 set by the branches below is never kept.
  auto append_line = [&c](ConsoleLine line) {
    if (c.Lines.size() >= kConsoleLinesKept) {
      c.Lines.pop_front();
      ++c.LinesDropped;
    }
    line.Document = c.Document;
    c.Lines.push_back(std::move(line));
  };
  if (e.Method == "Log.entryAdded") {
    const Json* entry = Member(p, "entry");
    ConsoleLine line{.Type = "browser", .Text = "", .At = "", .Level = "info", .Document = 0};
    if (entry != nullptr) {
      line.Type = TextOr(*entry, "source", "browser");
      std::string level = TextOr(*entry, "level", "");
      // "verbose" has to become "debug" here, since the level ranking would otherwise treat it as
      // info.
      line.Level = level == "warning" ? "warning" : level == "verbose" ? "debug" : level == "error" ? "error" : "info";
      line.Text = TextOr(*entry, "text", "");
      line.At = Where(*entry, "url", "lineNumber");
    }
    append_line(std::move(line));
  } else if (e.Method == "Runtime.consoleAPICalled") {
    ConsoleLine line;
    line.Type = TextOr(p, "type", "log");
    line.Level = ConsoleCallLevel(line.Type);
    if (const Json* args = Member(p, "args"); args != nullptr && args->is_array()) {
      for (size_t i = 0; i < args->size(); ++i) {
        if (i > 0) line.Text += ' ';
        line.Text += RenderArgument((*args)[i]);
      }
    }
    const Json* frames = Member(p, "stackTrace") ? Member(*Member(p, "stackTrace"), "callFrames") : nullptr;
    if (frames != nullptr && frames->is_array() && !frames->empty()) {
      // The first frame is the innermost one, where the console call was made.
      const Json& first = (*frames)[0];
      line.At = TextOr(first, "url", "");
      if (auto n = SignedInteger(Member(first, "lineNumber"))) line.At += ":" + std::to_string(*n + 1);
    }
    append_line(std::move(line));
  } else if (e.Method == "Runtime.exceptionThrown") {
    ConsoleLine line{.Type = "pageerror", .Text = "", .At = "", .Level = "error", .Document = 0};
    const Json* details = Member(p, "exceptionDetails");
    // An empty object stands in for missing details, so the lookups below need no null checks. It
    // must outlive the reference bound to it.
    Json none = Json::object();
    const Json& d = details == nullptr ? none : *details;
    const Json* exception = Member(d, "exception");
    std::string text = exception == nullptr ? "" : TextOr(*exception, "description", "");
    // Tests for the presence of a string, not for empty text, so an empty description is kept as
    // it is. Something thrown that carries no description falls back to the event's own text.
    if (exception == nullptr || !Member(*exception, "description") || !Member(*exception, "description")->is_string()) {
      text = TextOr(d, "text", "an error with no message");
    }
    line.Text = text;
    line.At = Where(d, "url", "lineNumber");
    append_line(std::move(line));
  } else if (e.Method == "Network.requestWillBeSent") {
    const Json* id = Member(p, "requestId");
    // Leaves before a number is taken, so an event without an id makes no gap in the indexes.
    if (id == nullptr || !id->is_string()) return;
    RequestRecord r;
    r.Index = c.NextIndex++;
    // The request for a new page is sent before its frameNavigated event, so it still carries the
    // number of the document being left.
    r.Document = c.Document;
    r.RequestId = id->get<std::string>();
    Json none = Json::object();
    const Json* request = Member(p, "request");
    const Json& req = request == nullptr ? none : *request;
    r.Method = TextOr(req, "method", "GET");
    r.Url = TextOr(req, "url", "");
    r.RequestHeaders = CopyOrNull(req, "headers");
    if (const Json* body = Member(req, "postData"); body != nullptr && body->is_string()) {
      r.RequestBody = body->get<std::string>();
    }
    r.Type = TextOr(p, "type", "Other");
    r.ResponseHeaders = nullptr;
    if (c.Requests.size() >= kRequestsKept) {
      c.Requests.pop_front();
      ++c.RequestsDropped;
      // Removing the front moves each remaining request down one place, and the map has to follow:
      // the entry at 0 belonged to the removed request and goes, while 1 becomes 0 and 499 becomes
      // 498.
      for (auto it = c.RequestPositions.begin(); it != c.RequestPositions.end();) {
        if (it->second == 0) {
          it = c.RequestPositions.erase(it);
        } else {
          --it->second;
          ++it;
        }
      }
    }
    // Set before the push, when the size is still the index the new record will get. A redirect
    // reuses its id, so this overwrites the first leg's position and later events go to the
    // second.
    c.RequestPositions[r.RequestId] = c.Requests.size();
    c.Requests.push_back(std::move(r));
  } else if (e.Method == "Network.responseReceived") {
    auto pos = c.RequestPositions.find(TextOr(p, "requestId", ""));
    // The request may have been dropped by now, or sent before the watch began; its response is
    // then ignored.
    if (pos == c.RequestPositions.end() || pos->second >= c.Requests.size()) return;
    RequestRecord& r = c.Requests[pos->second];
    const Json* response = Member(p, "response");
    Json none = Json::object();
    const Json& res = response == nullptr ? none : *response;
    r.Status = SignedInteger(Member(res, "status"));
    r.StatusText = TextOr(res, "statusText", "");
    r.ResponseHeaders = CopyOrNull(res, "headers");
    r.MimeType = TextOr(res, "mimeType", "");
    if (const Json* type = Member(p, "type"); type != nullptr && type->is_string()) r.Type = type->get<std::string>();
  } else if (e.Method == "Network.loadingFailed") {
    auto pos = c.RequestPositions.find(TextOr(p, "requestId", ""));
    if (pos == c.RequestPositions.end() || pos->second >= c.Requests.size()) return;
    std::string why = TextOr(p, "errorText", "Unknown error");
    if (const Json* cancelled = Member(p, "canceled");
        cancelled != nullptr && cancelled->is_boolean() && cancelled->get<bool>()) {
      // The suffix tells a request the page gave up from one that failed on the network.
      why += " (cancelled)";
    }
    c.Requests[pos->second].Failed = why;
  } else if (e.Method == "Page.frameNavigated") {
    const Json* frame = Member(p, "frame");
    // A frame with a parent is an embedded one, and its navigation leaves the page's document in
    // place.
    if (frame == nullptr || Member(*frame, "parentId") == nullptr) ++c.Document;
  } else if (e.Method == "Page.javascriptDialogOpening") {
    // There is one slot for whatever is waiting, so a dialog replaces a file chooser that was
    // open.
    c.Waiting = Dialog{.Type = TextOr(p, "type", "alert"),
                       .Message = TextOr(p, "message", ""),
                       .DefaultPrompt = TextOr(p, "defaultPrompt", "")};
  } else if (e.Method == "Page.javascriptDialogClosed") {
    // Clears only a dialog, so a chooser that has since taken the slot stays.
    if (std::holds_alternative<Dialog>(c.Waiting)) c.Waiting = std::monostate{};
  } else if (e.Method == "Page.fileChooserOpened") {
    c.Waiting = FileChooser{.BackendNodeId = SignedInteger(Member(p, "backendNodeId")).value_or(0),
                            .Multiple = TextOr(p, "mode", "") == "selectMultiple"};
  }
}

// Copies the whole content under the lock, so the caller can read it at leisure while events keep
// arriving.
RecordingContent Recording::Snapshot() {
  std::lock_guard lock(mu_);
  return content_;
}

// The watch loop may be blocked in Take; cancelling the receiver makes that call return so that
// the loop can end.
Recording::~Recording() {
  std::lock_guard lock(recorder_mu_);
  if (recorder_) recorder_->Cancel();
}

std::shared_ptr<Recording> StartPageWatch(const CdpConnection& c, const std::string& session_id) {
  auto recording = std::make_shared<Recording>();
  auto receiver = std::make_shared<CdpReceiver>(SubscribeCdpEvents(c));
  // A strong pointer in the loop would keep the recording alive, and the destructor that stops the
  // loop would never run.
  std::weak_ptr<Recording> weak = recording;
  base::Executor::Process().Post([receiver, weak, session_id] {
    for (;;) {
      auto next = receiver->Take();
      if (next.What == CdpReceiver::Next::Kind::kClosed || next.What == CdpReceiver::Next::Kind::kCancelled) return;
      // Held for one event only, so no reference is kept while Take waits for the next.
      auto page = weak.lock();
      if (!page) return;
      if (next.What == CdpReceiver::Next::Kind::kMissed) {
        std::lock_guard lock(page->Lock());
        page->Content().Missed += next.Missed;
        continue;
      }
      if (!next.Event.SessionId || *next.Event.SessionId != session_id) continue;
      // Declared after page, so it unlocks before page is released; the other order could destroy
      // the mutex while it is locked.
      std::lock_guard lock(page->Lock());
      page->Apply(next.Event);
    }
  });
  std::lock_guard lock(recording->recorder_mu_);
  recording->recorder_ = receiver;
  return recording;
}

}  // namespace kuv::desktop::browser
