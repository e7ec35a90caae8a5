/*
 * Separates tool calls written as markup from the answer text around them, chunk by chunk. Push
 * gathers input in pending_ and switches between two states: outside a block it releases text,
 * inside one it collects block_ until the closing marker, when the parsing functions turn it into
 * calls. Bytes that could still begin the awaited marker stay in pending_, so the result does not
 * depend on where the stream is cut. After the last Push the caller has to take Remainder, or the
 * held bytes are lost.
 */
#include "provider/markup.h"

#include <cmath>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::provider {

using base::Fail;

namespace {

// The length of the longest end of `text` that is a proper beginning of
// `marker`.
size_t HeldBack(std::string_view text, std::string_view marker) {
  // Lengths are tried from the longest down. A whole marker needs no test, as the caller has
  // already searched for it. For "ends with <" the count falls to 1, so one byte is held and ten
  // are shown.
  for (size_t n = std::min(marker.size() - 1, text.size()); n > 0; --n) {
    if (marker.starts_with(text.substr(text.size() - n))) return n;
  }
  return 0;
}

}  // namespace

MarkupScanner::Output MarkupScanner::Push(std::string_view chunk) {
  Output out;
  pending_.append(chunk);
  // One chunk can hold several blocks, so each pass consumes one marker and the loop ends when the
  // awaited one is not found.
  for (;;) {
    if (!in_block_) {
      auto at = pending_.find(kMarkupOpen);
      if (at == std::string::npos) {
        size_t keep = HeldBack(pending_, kMarkupOpen);
        out.Text.append(pending_, 0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        return out;
      }
      out.Text.append(pending_, 0, at);
      in_block_ = true;
      block_.clear();
      pending_.erase(0, at + kMarkupOpen.size());
    } else {
      // Only the closing marker is sought here, so a second opening marker becomes part of the
      // block's text.
      auto at = pending_.find(kMarkupClose);
      if (at == std::string::npos) {
        size_t keep = HeldBack(pending_, kMarkupClose);
        block_.append(pending_, 0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        return out;
      }
      block_.append(pending_, 0, at);
      for (auto& c : ParseBlock(block_)) out.Calls.push_back(std::move(c));
      in_block_ = false;
      pending_.erase(0, at + kMarkupClose.size());
    }
  }
}

std::string MarkupScanner::Remainder() const {
  if (in_block_) return std::string(kMarkupOpen) + block_ + pending_;
  return pending_;
}

std::vector<ToolCall> MarkupScanner::ParseBlock(std::string_view block) {
  std::vector<ToolCall> calls;
  size_t pos = 0;
  for (;;) {
    auto at = block.find(kMarkupInvoke, pos);
    if (at == std::string_view::npos) break;
    size_t name_from = at + kMarkupInvoke.size();
    auto quote = block.find('"', name_from);
    // A name without its closing quote ends the parsing; calls read before it are kept.
    if (quote == std::string_view::npos) break;
    std::string_view name = block.substr(name_from, quote - name_from);
    // A call without an end marker takes the rest of the block as its body and is the last one.
    auto end = block.find(kMarkupInvokeEnd, quote + 1);
    std::string_view body;
    bool last = end == std::string_view::npos;
    if (last) {
      body = block.substr(quote + 1);
    } else {
      body = block.substr(quote + 1, end - quote - 1);
      pos = end + kMarkupInvokeEnd.size();
    }
    base::Json args = base::Json::object();
    for (auto& [k, v] : ParseMarkupParams(body)) args[k] = std::move(v);
    std::string text = "{}";
    // When the arguments cannot be written as JSON, the call still goes out, with an empty object.
    try {
      text = args.dump();
    } catch (const std::exception&) {
    }
    ++calls_;
    calls.push_back(ToolCall{fmt::format("markup_{}", calls_), std::string(name), std::move(text)});
    if (last) break;
  }
  return calls;
}

std::map<std::string, base::Json> ParseMarkupParams(std::string_view body) {
  std::map<std::string, base::Json> params;
  size_t pos = 0;
  for (;;) {
    auto at = body.find(kMarkupParam, pos);
    if (at == std::string_view::npos) break;
    size_t name_from = at + kMarkupParam.size();
    auto quote = body.find('"', name_from);
    if (quote == std::string_view::npos) break;
    auto gt = body.find('>', quote + 1);
    if (gt == std::string_view::npos) break;
    std::string name(body.substr(name_from, quote - name_from));
    std::string_view attrs = body.substr(quote + 1, gt - quote - 1);
    auto end = body.find(kMarkupParamEnd, gt + 1);
    bool last = end == std::string_view::npos;
    std::string_view value = last ? body.substr(gt + 1) : body.substr(gt + 1, end - gt - 1);
    // A repeated name overwrites the earlier value: x given as 1 and then 2 ends as 2.
    params[name] = CoerceMarkupValue(value, attrs);
    if (last) break;
    pos = end + kMarkupParamEnd.size();
  }
  return params;
}

base::Json CoerceMarkupValue(std::string_view value, std::string_view attributes) {
  if (attributes.find("string=\"true\"") != std::string_view::npos) return std::string(value);
  std::string_view trimmed = base::TrimSpace(value);
  if (!trimmed.empty()) {
    auto parsed = base::ParseJson(trimmed);
    if (parsed) {
      const base::Json& j = *parsed;
      if (j.is_number()) {
        // Numbers are read as double-precision floats; whole ones are
        // written without a fraction, as they were given.
        double d = j.get<double>();
        // Below 2^53 a whole double converts to int64 exactly, so 42.0 becomes 42. Larger values
        // stay doubles, as the cast could overflow.
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
        return d;
      }
      return j;
    }
  }
  return std::string(value);
}

}  // namespace kuv::provider
