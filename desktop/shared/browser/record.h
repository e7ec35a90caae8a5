// What is recorded of one page while it lives: its console lines, its
// network requests with their responses and failures, how many documents
// it has loaded, and the dialog or file chooser it is waiting on. A
// recorder on the blocking pool follows the page's session in the
// connection's events and writes here under the page's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "shared/browser/cdp.h"

namespace kuv::desktop::browser {

inline constexpr size_t kConsoleLinesKept = 1000;
inline constexpr size_t kRequestsKept = 500;

struct ConsoleLine {
  std::string Type;
  std::string Text;
  std::string At;
  std::string Level;  // "error", "warning", "info" or "debug"
  uint64_t Document = 0;
};

struct RequestRecord {
  uint64_t Index = 0;
  uint64_t Document = 0;
  std::string RequestId;
  std::string Method = "GET";
  std::string Url;
  std::string Type = "Other";
  std::optional<int64_t> Status;
  std::string StatusText;
  std::string MimeType;
  std::optional<std::string> Failed;
  Json RequestHeaders;
  std::optional<std::string> RequestBody;
  Json ResponseHeaders;
};

struct Dialog {
  std::string Type;
  std::string Message;
  std::string DefaultPrompt;
};
struct FileChooser {
  int64_t BackendNodeId = 0;
  bool Multiple = false;
};
using PendingInteraction = std::variant<std::monostate, Dialog, FileChooser>;

// The content of a recording; read it under Lock.
struct RecordingContent {
  std::deque<ConsoleLine> Lines;
  uint64_t LinesDropped = 0;
  std::deque<RequestRecord> Requests;
  uint64_t RequestsDropped = 0;
  std::map<std::string, size_t> RequestPositions;
  PendingInteraction Waiting;
  uint64_t Document = 0;
  uint64_t NextIndex = 1;
  uint64_t Missed = 0;
};

class Recording {
 public:
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Stops the recorder.
  ~Recording();

  std::mutex& Lock() { return mu_; }
  RecordingContent& Content() { return content_; }
  // A copy taken under the lock.
  RecordingContent Snapshot();
  // Applies one event of this page's session (the recorder's step).
  void Apply(const CdpEvent& e);

 private:
  friend std::shared_ptr<Recording> StartPageWatch(const CdpConnection& c, const std::string& session_id);
  std::mutex mu_;
  RecordingContent content_;
  std::mutex recorder_mu_;
  std::shared_ptr<CdpReceiver> recorder_;
};

// A new recording of the page whose flat session is `session_id`, its
// recorder subscribed before this returns.
std::shared_ptr<Recording> StartPageWatch(const CdpConnection& c, const std::string& session_id);

}  // namespace kuv::desktop::browser
