// A conversation's messages for the model, kept from one turn to the next.
// Building every step's messages again at every turn costs a long
// conversation more with each turn; kept messages are brought up to date by
// building only the steps from the first one that changed, the steps added
// since, and the few messages before the steps (the system prompt, a
// summary) that are built afresh every turn anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/dates.h"
#include "base/sizedmap.h"
#include "provider/budget.h"
#include "provider/provider.h"
#include "store/conversations.h"

namespace kuv::agent {

// What a conversation's steps' messages are built from: the steps (of one
// read, which keeps them alive and unchanged), the text each step has added
// to it (empty for none, or no texts at all), and what shapes them.
struct MessageSources {
  std::shared_ptr<const store::TranscriptRead> Read;
  std::vector<const model::AgentStep*> Steps;  // of Read, in order
  std::vector<std::string> Added;              // one per step, or none
  Dates Dated;
  int64_t Boundary = 0;  // the set-aside mark
};

// The messages built from a conversation's steps, followed by whatever a
// turn appends to them; a turn never changes the built ones.
class BuiltMessages {
 public:
  BuiltMessages() = default;
  // Messages built elsewhere: Update builds all anew, Rewind refuses them.
  explicit BuiltMessages(std::vector<provider::Message> messages) : Messages(std::move(messages)) {}

  // Builds `head` (plain messages: a role and a text each) followed by the
  // messages of `sources`' steps, reusing those of the steps that are the
  // same steps with the same added text, shaped the same way, as when built
  // last; measures what it built.
  void Update(MessageSources sources, std::vector<provider::Message> head);
  // Drops what a turn appended; false when the messages were not built
  // from steps.
  bool Rewind();

  std::vector<provider::Message> Messages;
  provider::SizeMemo Sizes;  // of Messages, as far as measured

 private:
  // How many of the steps built last can stay, built as they are.
  size_t Reusable(const MessageSources& next) const;
  // Puts `head` in place of the head built last.
  void PutHead(std::vector<provider::Message> head);

  bool built_ = false;
  MessageSources from_;
  size_t head_ = 0;           // messages before the steps'
  std::vector<size_t> ends_;  // where each step's messages end, counted from the first step's
};

// Built messages by conversation. A turn takes its conversation's out and
// puts them back when it ends, so no two turns share them. Bounded by the
// size of what they hold: the least recently kept go first.
class KeptMessages {
 public:
  explicit KeptMessages(size_t max_bytes) : kept_(max_bytes) {}

  // The conversation's messages, or none built yet.
  BuiltMessages Take(int64_t session_id);
  // Keeps messages built from the conversation's steps, without what a
  // turn appended to them.
  void Keep(int64_t session_id, BuiltMessages built);
  // Lets go of the conversation's messages.
  void Forget(int64_t session_id);
  // Conversations whose messages are kept.
  size_t Conversations();

 private:
  std::mutex mu_;
  base::SizedMap<int64_t, BuiltMessages> kept_;
};

}  // namespace kuv::agent
