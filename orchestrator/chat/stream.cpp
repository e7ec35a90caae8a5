/*
 * Puts a locked filter in front of a sink. The helpers build a frame and pass it to Write, which
 * notes the time, applies the dropping rules and calls the sink, all under one mutex that also
 * guards the state the getters read.
 */
#include "chat/stream.h"

#include "base/text.h"

namespace kuv::chat {
namespace {

Frame Text(std::string_view type, std::string_view text, bool final = false) {
  Frame f;
  f.Type = std::string(type);
  f.Final = final;
  f.Message = Json(std::string(text));
  return f;
}

// A tool frame as a person who may not see tools sees it: that a tool is
// at work, without what it was given, what it answered or where its
// record is opened.
Frame WithoutDetails(const Frame& frame) {
  Frame shown = frame;
  if (shown.Message && shown.Message->is_object()) {
    // Erasing a key that is absent does nothing, so frames with just some of these details need no
    // special case.
    for (const char* key : {"input", "output", "id"}) shown.Message->erase(key);
  }
  return shown;
}

}  // namespace

Stream::Stream(std::shared_ptr<Sink> sink, Show show, const base::Clock& clock)
    : sink_(std::move(sink)), clock_(clock), show_(show), last_sign_(clock.Now()) {}

// Changes `wrote_` as well as answering, so it must run once per frame with the lock held. After
// "Hello" a " " passes, but after a tool frame the same " " is dropped until new text comes.
bool Stream::LeadingBlank(const Frame& frame) {
  const std::string& type = frame.Type;
  if (type == kTool || type == kToolPreparing || type == kAgentStart || type == kAgentEnd) {
    wrote_ = false;
    return false;
  }
  if ((type != kDelta && type != kReasoningDelta) || !frame.Message || !frame.Message->is_string()) {
    return false;
  }
  if (!base::TrimSpace(frame.Message->get_ref<const std::string&>()).empty()) {
    wrote_ = true;
    return false;
  }
  return !wrote_;
}

base::Result<void> Stream::Write(const Frame& frame) {
  std::lock_guard lock(mu_);
  last_sign_ = clock_.Now();
  if (closed_) return {};
  // Comes before the reasoning check so that withheld reasoning still counts as text.
  if (LeadingBlank(frame)) return {};
  if (frame.Type == kReasoningDelta && !show_.Reasoning) {
    if (frame.Final) closed_ = true;
    return {};
  }
  if (frame.Final) {
    // Set before the sink is called, so the stream stays closed even when that write fails.
    closed_ = true;
    answered_ = frame.Type == kResult;
  }
  if (!show_.Tools && (frame.Type == kTool || frame.Type == kToolPreparing)) return sink_->Write(WithoutDetails(frame));
  // The lock is held during the sink's call, which keeps frames in order. A sink must therefore
  // not call back into this stream, or it would deadlock.
  return sink_->Write(frame);
}

base::Result<void> Stream::Delta(std::string_view text) { return Write(Text(kDelta, text)); }

base::Result<void> Stream::ReasoningDelta(std::string_view text) { return Write(Text(kReasoningDelta, text)); }

base::Result<void> Stream::Heartbeat() {
  Frame f;
  f.Type = std::string(kHeartbeat);
  return Write(f);
}

base::Result<void> Stream::Result(std::string_view text) { return Write(Text(kResult, text, true)); }

base::Result<void> Stream::Error(std::string_view text) { return Write(Text(kError, text, true)); }

base::Result<void> Stream::Failed(std::string_view text, std::string_view problem, std::string_view title) {
  Frame f = Text(kError, text, true);
  f.Failure = chat::Failure{std::string(problem), std::string(title)};
  return Write(f);
}

void Stream::Recorded(int64_t before) {
  std::lock_guard lock(mu_);
  // Sink and Recorder are unrelated types, so the cast looks at the whole object and gives null
  // when it is not both.
  if (auto* recorder = dynamic_cast<Recorder*>(sink_.get())) recorder->Recorded(before);
}

base::Duration Stream::QuietFor() const {
  std::lock_guard lock(mu_);
  return clock_.Now() - last_sign_;
}

bool Stream::Answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

}  // namespace kuv::chat
