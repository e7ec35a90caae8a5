/*
 * Brings a conversation's built messages up to date by keeping the longest unchanged run of steps
 * at the front and building the rest. Messages, Sizes and ends_ describe the same list, so Update
 * cuts all three at one point, swaps the head, then appends step by step. KeptMessages holds such
 * lists between turns under a mutex: Take removes one, and Keep rewinds it before putting it back.
 */
#include "agent/kept.h"

#include <algorithm>
#include <string_view>

#include "agent/transcript.h"

namespace kuv::agent {
namespace {

std::string_view AddedTo(const MessageSources& sources, size_t step) {
  return sources.Added.empty() ? std::string_view() : std::string_view(sources.Added[step]);
}

}  // namespace

// Steps are compared by address, which works because from_ holds on to its read and so keeps the
// old steps alive: a new step cannot turn up at an old one's address. Counting stops at the first
// difference, as AppendStep is handed the messages before a step.
size_t BuiltMessages::Reusable(const MessageSources& next) const {
  if (!built_ || !(next.Dated == from_.Dated)) return 0;
  const size_t n = std::min(from_.Steps.size(), next.Steps.size());
  size_t same = 0;
  while (same < n && from_.Steps[same] == next.Steps[same] && AddedTo(from_, same) == AddedTo(next, same)) ++same;
  if (next.Boundary != from_.Boundary) {
    // A step numbered between the two marks is set aside under one and not
    // the other.
    const int64_t lower = std::min(next.Boundary, from_.Boundary);
    // Needs Seq in ascending order. With marks 3 and 5 and steps 0 to 6 all matching, the lower
    // mark is 3, so steps 0, 1 and 2 stay.
    auto first = std::partition_point(next.Steps.begin(), next.Steps.begin() + static_cast<ptrdiff_t>(same),
                                      [lower](const model::AgentStep* s) { return s->Seq < lower; });
    same = static_cast<size_t>(first - next.Steps.begin());
  }
  return same;
}

void BuiltMessages::PutHead(std::vector<provider::Message> head) {
  if (head.size() == head_) {
    for (size_t i = 0; i < head.size(); ++i) {
      if (Messages[i].Role == head[i].Role && Messages[i].Content == head[i].Content) continue;
      Messages[i] = std::move(head[i]);
      Sizes.Remeasure(i, Messages[i]);
    }
    return;
  }
  Messages.erase(Messages.begin(), Messages.begin() + static_cast<ptrdiff_t>(head_));
  Messages.insert(Messages.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
  head_ = head.size();
  // A head of another length shifts the messages after it, so sizes held by position no longer
  // fit. ends_ still does, as it counts from the first step's message.
  Sizes.Clear();
}

void BuiltMessages::Update(MessageSources sources, std::vector<provider::Message> head) {
  if (!built_) {
    Messages.clear();
    Sizes.Clear();
    head_ = 0;
    ends_.clear();
  }
  const size_t same = Reusable(sources);
  // With one head message and ends_ of {1, 3, 4}, two reusable steps keep 1 + 3 = 4 messages.
  // Whatever a turn appended lies past this point and goes too.
  const size_t kept = head_ + (same == 0 ? 0 : ends_[same - 1]);
  Messages.erase(Messages.begin() + static_cast<ptrdiff_t>(kept), Messages.end());
  Sizes.Drop(kept);
  ends_.resize(same);
  PutHead(std::move(head));

  const StepShaping shaping{.Boundary = sources.Boundary, .Dated = &sources.Dated, .Preview = true};
  for (size_t i = same; i < sources.Steps.size(); ++i) {
    AppendStep(Messages, *sources.Steps[i], AddedTo(sources, i), shaping);
    ends_.push_back(Messages.size() - head_);
  }
  Sizes.Of(Messages);
  // Moved last: Reusable needs the old from_, and the loop and shaping.Dated still read from
  // sources.
  from_ = std::move(sources);
  built_ = true;
}

bool BuiltMessages::Rewind() {
  if (!built_) return false;
  const size_t end = head_ + (ends_.empty() ? 0 : ends_.back());
  if (Messages.size() < end) return false;
  Messages.erase(Messages.begin() + static_cast<ptrdiff_t>(end), Messages.end());
  Sizes.Drop(end);
  return true;
}

BuiltMessages KeptMessages::Take(int64_t session_id) {
  std::lock_guard lock(mu_);
  return kept_.Take(session_id).value_or(BuiltMessages{});
}

void KeptMessages::Keep(int64_t session_id, BuiltMessages built) {
  if (!built.Rewind()) return;
  // A turn reserves room for what it appends; kept, the room is only held.
  built.Messages.shrink_to_fit();
  built.Sizes.Of(built.Messages);
  // The messages and the steps they were built from, near enough.
  const size_t bytes = 2 * static_cast<size_t>(built.Sizes.Total()) + built.Messages.size() * sizeof(provider::Message);
  std::vector<BuiltMessages> dropped;  // freed once unlocked
  std::lock_guard lock(mu_);
  dropped = kept_.Put(session_id, std::move(built), bytes);
}

void KeptMessages::Forget(int64_t session_id) {
  std::optional<BuiltMessages> forgotten;  // freed once unlocked
  std::lock_guard lock(mu_);
  forgotten = kept_.Take(session_id);
}

size_t KeptMessages::Conversations() {
  std::lock_guard lock(mu_);
  return kept_.Size();
}

}  // namespace kuv::agent
