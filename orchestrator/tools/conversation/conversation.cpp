/*
 * Puts the conversation's own tools into a main agent turn by editing the turn's loadout in place.
 * NewSource wraps the optional look_back maker in a source, and Fit then appends the schemas to a
 * turn that already carries some tool. remember and ask_person go in as schemas alone, while
 * look_back brings its handler along.
 */
#include "tools/conversation/conversation.h"

namespace kuv::tools::conversation {
namespace {

using base::Json;

class ConversationSource final : public Source {
 public:
  explicit ConversationSource(ReadBack look_back) : look_back_(std::move(look_back)) {}
  std::vector<Phase> Phases() const override { return {Phase::kMainAgent}; }
  base::Result<void> Fit(Phase, Fitting& turn) override {
    // Must run before the first push_back, which would make Schemas non-empty and the test
    // pointless. On-demand tools alone are enough to go on.
    if (turn.Loadout.Schemas.empty() && turn.Loadout.OnDemand.empty()) return {};
    turn.Loadout.Schemas.push_back(MemorySchema());
    if (turn.Channel == "chat") turn.Loadout.Schemas.push_back(AskPersonSchema());
    // An empty std::function tests false here; calling it would throw std::bad_function_call.
    if (look_back_) {
      auto [schema, handler] = look_back_();
      // The handler is stored under schema.Name before the schema is moved away; in the other
      // order the key would be read from a moved-from object. A handler already under that name is
      // replaced.
      turn.Loadout.Handlers[schema.Name] = std::move(handler);
      turn.Loadout.Schemas.push_back(std::move(schema));
    }
    return {};
  }

 private:
  ReadBack look_back_;
};

}  // namespace

tool::Schema MemorySchema() {
  Json properties = Json::object();
  properties["scope"] =
      Json{{"type", "string"},
           {"enum", Json::array({"person", "workspace"})},
           {"description",
            "What to remember about: \"person\" for who you are helping and how they like their answers, "
            "\"workspace\" for your own working notes on how to do the work well here. Omit to reconsider both."}};
  properties["note"] = Json{{"type", "string"},
                            {"description",
                             "Optional: a short hint of what is worth remembering. You do not need to write the full "
                             "note; it is composed for you from the conversation."}};
  // No "required" list is given, so an empty object is a valid call: scope and note may each be
  // left out.
  return InternalSchema(
      "remember", "Remember this",
      "Flag that this conversation taught you something lasting about the person or about how the work "
      "is done here. It is written up in the background and does not interrupt your answer. Read what is "
      "already known with recall.",
      Json{{"type", "object"}, {"properties", properties}});
}

tool::Schema AskPersonSchema() {
  Json properties = Json::object();
  properties["question"] = Json{
      {"type", "string"}, {"description", "One short question the person can answer by choosing, in plain words."}};
  // The 2 to 5 limit stands in minItems and maxItems, in this description and in the tool's own
  // description below, so change them together.
  properties["options"] =
      Json{{"type", "array"},
           {"items", Json{{"type", "string"}}},
           {"minItems", 2},
           {"maxItems", 5},
           {"description", "2 to 5 answers, a few words each, each one a complete answer you can carry on with."}};
  tool::Schema s = InternalSchema(
      "ask_person", "Ask the person",
      "Ask the person ONE short question, with 2 to 5 answers to choose from, when you need a decision or a fact only "
      "they have before you can go on (which of several matches they mean, a preference, a value only they know). "
      "They may also answer in their own words. Your turn ends here and their answer is their next message. Never "
      "ask for something you can find out with your tools, and never to confirm an action: an action that needs "
      "approval asks for it by itself.",
      Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"question", "options"})}});
  s.FriendlyNarration = "Asking you";
  return s;
}

std::shared_ptr<Source> NewSource(ReadBack look_back) {
  return std::make_shared<ConversationSource>(std::move(look_back));
}

}  // namespace kuv::tools::conversation
