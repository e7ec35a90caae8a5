/*
 * Lets an agent reread its own conversation: one tool call's answer or arguments, an attached
 * file's text, a range of steps, or the places where some words occur. A call's JSON is parsed
 * into a record, exactly one of the four readings must be chosen, and the session's transcript is
 * loaded and passed through an optional filter before that reading runs. The readings see only the
 * filtered steps, so the filter bounds what refs, files and searches can reach. Long content is
 * cut into windows counted in characters, not bytes, and bad input comes back as a tool result the
 * agent can correct.
 */
#include "app/lookback.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "agent/setaside.h"
#include "agent/transcript.h"
#include "agent/turn.h"
#include "base/context.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"
#include "filestore/filestore.h"
#include "logging/logging.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/store.h"
#include "tools/source.h"

namespace kuv::app {
namespace {

using base::Json;

// Also the answer when the JSON is well formed but a member has the wrong type, such as
// {"from":"3"}, because ReadArgs() returns none for both.
constexpr std::string_view kNotJSON = "the arguments are not valid JSON";
constexpr std::string_view kExactlyOne = "give exactly one of ref, file, steps or search";
constexpr std::string_view kNoConversation = "there is no conversation to look back in";
constexpr std::string_view kUnreadable = "the conversation could not be read";
constexpr std::string_view kBadRef = "ref must look like \"212.1\": a step and a call in it";
constexpr std::string_view kBadPart = "part must be \"answer\" or \"arguments\"";
constexpr std::string_view kFileGone = "that file is no longer here";
constexpr std::string_view kFileUnreadable = "this file could not be read";
constexpr std::string_view kTextUnreadable = "the file's text could not be read";
constexpr std::string_view kBadSpan = "steps must be a step, like \"212\", or a range, like \"120-140\"";
constexpr std::string_view kNothingFound = "nothing in this conversation says that";

// An empty string stands for a member that was not given, and From 0 for the beginning, so no
// separate flags are needed.
struct Args {
  std::string Ref, Part, File, Steps, Search;
  int64_t From = 0;
};

// The arguments as a record; none when they are not a JSON object of
// these members with these types (absent and null members stay empty).
std::optional<Args> ReadArgs(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Args a;
  // Pairs each key with the field it fills, so that the five string members share the same checks
  // for absence and type.
  for (auto [key, out] : {std::pair{"ref", &a.Ref}, std::pair{"part", &a.Part}, std::pair{"file", &a.File},
                          std::pair{"steps", &a.Steps}, std::pair{"search", &a.Search}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    // One wrong type refuses the whole record; skipping the member could turn a faulty call into a
    // different valid one.
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j->find("from"); it != j->end() && !it->is_null()) {
    // A number written with a fraction, like 3.0, is not an integer to the JSON library and is
    // refused.
    if (!it->is_number_integer()) return std::nullopt;
    a.From = it->get<int64_t>();
  }
  return a;
}

// A whole number of at least 0, digits only.
std::optional<int64_t> LookbackWhole(std::string_view s) {
  s = base::TrimSpace(s);
  // from_chars would take a leading minus, so the digits are checked first: "-5" and "12a" stop
  // here.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still be too many for 64 bits; from_chars then reports an error and the
  // number is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The byte where character `n` starts (the end when the text is shorter).
size_t ByteOf(std::string_view s, size_t n) { return base::TruncateRunes(s, n).size(); }

// Characters F up to the window's end of `content`, checked as both the
// ref and the file readings check them.
struct Window {
  // Counts are in characters. To is the first character not included, so a reader goes on by
  // passing it as the next from.
  int64_t Characters = 0;
  int64_t From = 0;
  int64_t To = 0;
  std::string Content;
};
// Returns none when from lies outside the content; both callers turn that into OutOfRange().
std::optional<Window> Cut(std::string_view content, int64_t from) {
  const auto n = static_cast<int64_t>(base::RuneCount(content));
  // from 0 is allowed on empty content and gives an empty window. Otherwise from must be below the
  // count: with 5 characters, 4 is the last good start and 5 is refused.
  if (from < 0 || (from > 0 && from >= n)) return std::nullopt;
  Window w{.Characters = n, .From = from, .To = std::min(n, from + static_cast<int64_t>(kLookBackWindow))};
  // Character positions become byte positions in two steps, the second counted from begin. For
  // "aéb" with from 1, begin is byte 1, and a window of one character ends at byte 3, because "é"
  // takes two bytes.
  const size_t begin = ByteOf(content, static_cast<size_t>(from));
  const size_t end = begin + ByteOf(content.substr(begin), static_cast<size_t>(w.To - from));
  w.Content = std::string(content.substr(begin, end - begin));
  return w;
}

// Names the last valid start, one less than the count: content of 5 characters gives "between 0
// and 4".
base::Result<tool::Result> OutOfRange(std::string_view content) {
  return tool::BadArguments(
      fmt::format("from must be between 0 and {}", static_cast<int64_t>(base::RuneCount(content)) - 1));
}

// The text in lower case, code point by code point; a byte that starts no
// valid sequence stays as it is. Plain ASCII is lowered in place.
std::string LookbackLower(std::string_view s) {
  // Starts as a full copy, so a text of plain ASCII needs no decoding and no appending.
  std::string out(s);
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) break;
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
  }
  if (i == s.size()) return out;
  // Keeps only the ASCII start that is already lowered. The rest is appended piece by piece, since
  // a lowered character may take a different number of bytes.
  out.resize(i);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    char32_t r = 0;
    const size_t len = base::DecodeRune(s, i, r);
    // Copying one byte and moving on keeps the loop going forward on broken UTF-8.
    if (len == 0) {
      out += s[i++];
      continue;
    }
    // Maps one code point to one code point, but the byte length can change: the Kelvin sign,
    // three bytes, becomes "k", one byte. Match() checks the sizes for this reason.
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += len;
  }
  return out;
}

// In UTF-8 the second and later bytes of a character have the form 10xxxxxx; 0xC0 masks the two
// top bits.
bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The snippet around a match at `at` of `length` bytes, widened so that no
// character is cut (a character is at most four bytes).
std::string Around(std::string_view piece, size_t at, size_t length) {
  // Compared before subtracting, because size_t would wrap to a huge value for a match near the
  // start.
  size_t begin = at > kLookBackAround ? at - kLookBackAround : 0;
  size_t end = std::min(piece.size(), at + length + kLookBackAround);
  // Three steps are enough, as a four-byte character has three continuation bytes; the limit also
  // stops the walk in text that is not valid UTF-8.
  for (int k = 0; k < 3 && begin > 0 && ContinuationByte(piece[begin]); ++k) --begin;
  for (int k = 0; k < 3 && end < piece.size() && ContinuationByte(piece[end]); ++k) ++end;
  return std::string(piece.substr(begin, end - begin));
}

// Where the words first match in the piece: ignoring letter case, unless
// lower-casing changes the piece's length, where it must match as written.
size_t Match(std::string_view piece, std::string_view words, std::string_view lowered_words) {
  // Gives a byte position in the original piece, or npos. The caller lowers the words once and
  // passes both forms, as the piece decides which one is used.
  const std::string lowered = LookbackLower(piece);
  // The position is found in the lowered copy but used on the original, so the copy is searched
  // only when both have the same size.
  if (lowered.size() == piece.size()) return std::string_view(lowered).find(lowered_words);
  return piece.find(words);
}

// Declared ahead because LookBackOver() calls it; the definition is in a later unnamed namespace
// block, which is the same namespace within one source file.
base::Result<tool::Result> LookBackFile(const base::Context& ctx, const LookBackStore& store, int64_t workspace_id,
                                        const std::vector<model::AgentStep>& steps, const std::string& file_id,
                                        int64_t from);

}  // namespace

// The schema marks no member as required and cannot say that exactly one of the four is needed;
// the description asks for it and the handler enforces it.
tool::Schema LookBackSchema() {
  Json properties = Json::object();
  properties["ref"] =
      Json{{"type", "string"},
           {"description", "A reference from a set-aside line, like \"212.1\": reads what that tool call answered."}};
  properties["part"] =
      Json{{"type", "string"},
           {"enum", Json::array({"answer", "arguments"})},
           {"description",
            "With ref: \"answer\" (the default) for what the call answered, \"arguments\" for what it was sent."}};
  properties["file"] = Json{{"type", "string"},
                            {"description",
                             "The id of a file the person attached in this conversation, as the file is named with it "
                             "(\"file id ...\"): reads its text."}};
  properties["from"] = Json{{"type", "integer"},
                            {"description",
                             "With ref or file: the character to start from, for content longer than one reading. The "
                             "answer says where it stopped."}};
  properties["steps"] =
      Json{{"type", "string"},
           {"description", "A step or a range of steps, like \"212\" or \"120-140\": what was said and done in them."}};
  properties["search"] = Json{{"type", "string"},
                              {"description",
                               "Words to find anywhere in this conversation, in what was said and in what tools "
                               "answered. Answers the steps they are in, with the words around them."}};
  tool::Schema s = tools::InternalSchema(
      "look_back", "Look back in the conversation",
      "Read back an earlier part of this conversation exactly as it happened. Older tool answers are sent to you as "
      "set-aside lines with a ref, a summary of earlier steps names the steps it covers, and a long attached file "
      "comes with its first part only: use this when you need the exact content. Give ONE of: ref (with part and "
      "from for long content), file (with from), steps, or search. It reads what happened then; to see how something "
      "is NOW, run the tool again. Never mention this tool or its name to the person.",
      Json{{"type", "object"}, {"properties", properties}});
  s.FriendlyNarration = "Looking back in the conversation";
  return s;
}

namespace {

// The handler over the steps that `filter` keeps of the call's
// conversation.
tool::Handler LookBackOver(LookBackStore from, agent::StepFilter filter) {
  // The store access and the filter are moved into the closure, which is kept and called after
  // this function has returned.
  return [from = std::move(from), filter = std::move(filter)](const base::Context& ctx,
                                                              const tool::Call& call) -> base::Result<tool::Result> {
    auto args = ReadArgs(call.Args);
    if (!args) return tool::BadArguments(kNotJSON);
    // Blank strings count as not given, and part and from do not count at all:
    // {"ref":"212.1","file":" "} is one choice, {"part":"answer"} is none.
    const int given =
        static_cast<int>(std::ranges::count_if(std::array{&args->Ref, &args->File, &args->Steps, &args->Search},
                                               [](const std::string* s) { return !base::TrimSpace(*s).empty(); }));
    if (given != 1) return tool::BadArguments(kExactlyOne);
    // Session 0 means the call belongs to no conversation, so there is no transcript to ask for.
    if (call.SessionID == 0) return tool::Failed(kNoConversation);
    // Loaded anew on each call, so steps added since the tool was handed out are included.
    auto transcript = from.Store.Agent().Transcript(ctx, call.SessionID);
    if (!transcript) return tool::Failed(kUnreadable);
    // An empty filter keeps the whole transcript, which is then moved instead of copied.
    const std::vector<model::AgentStep> steps = filter ? filter(*transcript) : std::move(*transcript);
    // Just one of the four is not blank at this point, so the order of these checks does not
    // change the outcome; search is what remains.
    if (!base::TrimSpace(args->Ref).empty()) return LookBackRef(steps, args->Ref, args->Part, args->From);
    if (!base::TrimSpace(args->File).empty()) {
      return LookBackFile(ctx, from, call.WorkspaceID, steps, std::string(base::TrimSpace(args->File)), args->From);
    }
    if (!base::TrimSpace(args->Steps).empty()) return LookBackSteps(steps, args->Steps);
    return LookBackSearch(steps, args->Search);
  };
}

}  // namespace

// Keeps the steps of one run whose RunbookStep is above 0; a step that carries the run's id but
// has step 0 is left out. The order is unchanged.
std::vector<model::AgentStep> RunWork(const std::vector<model::AgentStep>& steps, int64_t runbook_run_id) {
  std::vector<model::AgentStep> kept;
  for (const auto& s : steps) {
    if (s.RunbookRunID == runbook_run_id && s.RunbookStep > 0) kept.push_back(s);
  }
  return kept;
}

// Finds the call first and checks part afterwards, so a ref that leads nowhere is reported even if
// part is wrong too.
base::Result<tool::Result> LookBackRef(const std::vector<model::AgentStep>& steps, std::string_view ref,
                                       std::string_view part, int64_t from) {
  auto parsed = agent::ParseCallRef(ref);
  if (!parsed) return tool::BadArguments(kBadRef);
  const auto [seq, position] = *parsed;
  const model::ToolCall* call = nullptr;
  for (const auto& s : steps) {
    // Positions count from 1, as in "212.1" for the first call of step 212, which is index 0. A
    // step with fewer calls does not match and the search ends in the "no call" answer.
    if (s.Seq == seq && static_cast<int64_t>(s.ToolCalls.size()) >= position) {
      call = &s.ToolCalls[static_cast<size_t>(position - 1)];
      break;
    }
  }
  if (call == nullptr) return tool::Failed(fmt::format("there is no call {} in this conversation", ref));
  if (part.empty()) part = "answer";
  if (part != "answer" && part != "arguments") return tool::BadArguments(kBadPart);
  // Refers to the string inside steps without copying it; only the window is copied out.
  const std::string& content = part == "answer" ? call->Result : call->Args;
  auto window = Cut(content, from);
  if (!window) return OutOfRange(content);
  // In ascending order of the keys.
  return tool::Success(Json{{"characters", window->Characters},
                            {"content", window->Content},
                            {"from", window->From},
                            {"more", window->To < window->Characters},
                            {"part", std::string(part)},
                            {"ref", agent::CallRef(seq, position)},
                            {"to", window->To},
                            {"tool", call->ToolName}});
}

namespace {

base::Result<tool::Result> LookBackFile(const base::Context& ctx, const LookBackStore& store, int64_t workspace_id,
                                        const std::vector<model::AgentStep>& steps, const std::string& file_id,
                                        int64_t from) {
  // The file must be attached in one of the steps given, which the filter has already narrowed.
  // The check comes before any reading, so an id from another conversation gets no further.
  const bool attached = std::ranges::any_of(steps, [&](const model::AgentStep& s) {
    return std::ranges::find(s.Attachments, file_id) != s.Attachments.end();
  });
  if (!attached) return tool::Failed(fmt::format("no file {} was attached in this conversation", file_id));
  auto row = store.Store.Attachments().ByID(ctx, workspace_id, file_id);
  if (!row) return tool::Failed(kFileGone);
  std::string text;
  // Three outcomes: the kept text is used, a missing one falls back to the text in the row, and
  // any other error is logged and reported as a failure.
  if (auto kept = store.Files.ReadText(workspace_id, file_id)) {
    text = std::move(*kept);
  } else if (base::Is(kept.error(), filestore::ErrNoSuchFile)) {
    // Without an extraction time there is no extracted text to fall back on. With one, the row's
    // text is used even if it is empty.
    if (!row->ExtractedAt) return tool::Failed(kFileUnreadable);
    text = row->Extraction;
  } else {
    // The cause goes to the log with the file's id, while the agent gets only a general message.
    store.Log.Warn().Err(kept.error()).Str("attachment", file_id).Msg("kept text not read");
    return tool::Failed(kTextUnreadable);
  }
  auto window = Cut(text, from);
  if (!window) return OutOfRange(text);
  return tool::Success(Json{{"characters", window->Characters},
                            {"content", window->Content},
                            {"file", file_id},
                            {"from", window->From},
                            {"more", window->To < window->Characters},
                            {"name", row->FileName},
                            {"to", window->To}});
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> ParseSpan(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t dash = text.find('-');
  // Without a dash find() gives npos, and substr(0, npos) is the whole text. "-5" has an empty
  // first half and is refused.
  auto first = LookbackWhole(text.substr(0, dash));
  if (!first) return std::nullopt;
  // A single step is a range of one: "212" gives 212 and 212, "120-140" gives 120 and 140.
  if (dash == std::string_view::npos) return std::make_pair(*first, *first);
  auto last = LookbackWhole(text.substr(dash + 1));
  // A range written backwards, like "140-120", is refused and not swapped.
  if (!last || *last < *first) return std::nullopt;
  return std::make_pair(*first, *last);
}

// Gives what was said in full but only the sizes of what the calls sent and answered, with a ref
// to read them by. A step with no words and no calls gives an empty string, which LookBackSteps()
// passes over.
std::string StepLines(const model::AgentStep& step) {
  std::string out;
  if (auto said = base::TrimSpace(step.Text); !said.empty()) {
    out += fmt::format("[step {}] {}: {}\n", step.Seq, step.Kind == "user" ? "Person" : "Assistant", said);
  }
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    const auto& c = step.ToolCalls[i];
    // i + 1 makes the ref count from 1, the form LookBackRef() takes back.
    out += fmt::format("[step {}] Called {} (ref {}): sent {} characters, answered {}.\n", step.Seq, c.ToolName,
                       agent::CallRef(step.Seq, static_cast<int64_t>(i + 1)), base::RuneCount(c.Args),
                       base::RuneCount(c.Result));
  }
  return out;
}

// Gathers whole steps until the next would pass the window, and never cuts inside one.
base::Result<tool::Result> LookBackSteps(const std::vector<model::AgentStep>& steps, std::string_view span) {
  auto range = ParseSpan(span);
  if (!range) return tool::BadArguments(kBadSpan);
  std::string content;
  size_t chars = 0;
  bool gathered = false;
  // The first step that did not fit, empty when the range was given in full.
  std::optional<int64_t> stopped;
  for (const auto& s : steps) {
    if (s.Seq < range->first || s.Seq > range->second) continue;
    std::string lines = StepLines(s);
    // A step with nothing to show neither counts as gathered nor can be the place where the answer
    // stops.
    if (lines.empty()) continue;
    const size_t n = base::RuneCount(lines);
    // The first step is taken whole, however long.
    if (gathered && chars + n > kLookBackWindow) {
      // Names a step that was not given yet. If 120 to 126 fit and 127 does not, the answer says
      // to ask from 127, with no gap and no repeat.
      stopped = s.Seq;
      break;
    }
    content += lines;
    chars += n;
    gathered = true;
  }
  if (!gathered) return tool::Failed(fmt::format("nothing was said or done in steps {}", span));
  Json answer{{"content", content}};
  if (stopped) answer["more"] = fmt::format("steps from {} on did not fit: ask for them", *stopped);
  answer["steps"] = std::string(span);
  return tool::Success(answer);
}

// Counts on words not being blank, which LookBackOver() makes sure of: an empty search would match
// at the start of each piece.
base::Result<tool::Result> LookBackSearch(const std::vector<model::AgentStep>& steps, std::string_view words) {
  const std::string_view q = base::TrimSpace(words);
  const std::string l = LookbackLower(q);
  Json hits = Json::array();
  size_t found = 0;
  bool more = false;
  // Looks at one piece of text and records at most one hit, its first match, however often the
  // words occur in it.
  auto look = [&](const model::AgentStep& step, std::string_view piece, auto&& label) {
    // Skips pieces too short for either form of the words. The smaller size is taken because
    // Match() may search with the lowered or the written form.
    if (piece.size() < std::min(q.size(), l.size())) return;
    const size_t at = Match(piece, q, l);
    if (at == std::string_view::npos) return;
    // One match beyond the limit is enough to know there is more. It is tested after the match, so
    // exactly kLookBackHits matches leave more false.
    if (found == kLookBackHits) {
      more = true;
      return;
    }
    // The label is a callable so that its text is built only for a hit and not for each piece
    // looked at.
    hits.push_back(Json{{"step", step.Seq}, {"where", label()}, {"snippet", Around(piece, at, l.size())}});
    ++found;
  };
  // Hits come in the order of the steps, and within a step the words said come first, then each
  // call's answer before its arguments.
  for (const auto& step : steps) {
    look(step, step.Text, [&] { return step.Kind == "user" ? "the person said" : "the assistant said"; });
    for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
      const auto& c = step.ToolCalls[i];
      auto ref = [&] { return agent::CallRef(step.Seq, static_cast<int64_t>(i + 1)); };
      look(step, c.Result, [&] { return fmt::format("what {} answered (ref {})", c.ToolName, ref()); });
      // The label names the ref and the part, which are the values a following call needs to read
      // the whole text.
      look(step, c.Args, [&] { return fmt::format("what {} was sent (ref {}, part arguments)", c.ToolName, ref()); });
    }
  }
  // Finding nothing is a successful answer with a note, not a failure, since the search itself
  // worked.
  if (found == 0)
    return tool::Success(Json{{"found", 0}, {"note", std::string(kNothingFound)}, {"search", std::string(q)}});
  Json answer{{"found", found}, {"hits", std::move(hits)}};
  if (more) {
    answer["more"] =
        fmt::format("only the first {} places are shown: search for something more precise", kLookBackHits);
  }
  answer["search"] = std::string(q);
  return tool::Success(answer);
}

// Pairs the schema with a handler bound to this filter; the other two readings below are built on
// it.
std::pair<tool::Schema, tool::Handler> LookBacks::LookBack(agent::StepFilter filter) const {
  return {LookBackSchema(), LookBackOver(from_, std::move(filter))};
}

// Only the handler is returned. The run's id is captured by value, as the filter is called long
// after this function ends.
tool::Handler LookBacks::RunLookBack(int64_t runbook_run_id) const {
  return LookBack(
             [runbook_run_id](const std::vector<model::AgentStep>& steps) { return RunWork(steps, runbook_run_id); })
      .second;
}

// The same tool with the steps narrowed by agent::GatewaySteps() on each call.
std::pair<tool::Schema, tool::Handler> LookBacks::GatewayLookBack() const {
  return LookBack([](const std::vector<model::AgentStep>& steps) { return agent::GatewaySteps(steps); });
}

}  // namespace kuv::app
