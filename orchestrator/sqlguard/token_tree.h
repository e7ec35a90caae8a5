// The token tree the hand-written dialect readers share: a lexer keeps every
// token of the text (white space and comments too), and the reader builds
// nodes that cover token ranges, so that a rewrite can replace ranges and
// leave everything else exactly as written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace kuv::sqlguard {

// One token: its kind and the bytes [Begin, End) of the text it covers. The
// tokens of a text follow one another without gaps.
template <typename K>
struct BasicToken {
  K Kind;
  size_t Begin = 0;
  size_t End = 0;
};

// The part of a node every dialect has; `Self` is the dialect's node type,
// which adds the marks its analyzer reads.
template <typename R, typename Self>
struct TreeNode {
  R rule{};
  size_t first = 0;  // index of the first token in the whole stream
  size_t last = 0;   // index of the last token (inclusive)
  // Most nodes have a few kids: held in the node, they cost no allocation.
  boost::container::small_vector<Self*, 4> kids;

  // The first kid of that rule, or null.
  Self* Kid(R r) const {
    for (Self* k : kids) {
      if (k->rule == r) return k;
    }
    return nullptr;
  }
  std::vector<Self*> Kids(R r) const {
    std::vector<Self*> out;
    for (Self* k : kids) {
      if (k->rule == r) out.push_back(k);
    }
    return out;
  }
};

// Nodes that stay where they were made while more are added, made 64 at a
// time: a statement's few hundred nodes cost a handful of allocations. The
// blocks of a store that goes away are kept by the thread for the next
// store of the same kind (a check reads its statement and then the
// rewritten text), so that a reading of a short statement allocates none;
// a kept node is set back to a new one when it is handed out again.
template <typename NodeT>
class NodeStore {
 public:
  NodeStore() = default;
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;
  ~NodeStore() {
    if (SpareGone()) return;
    std::vector<std::unique_ptr<NodeT[]>>& spare = Spare().blocks;
    for (std::unique_ptr<NodeT[]>& c : chunks_) {
      if (spare.size() >= kSpareKept) break;
      spare.push_back(std::move(c));
    }
  }

  NodeT& Add() {
    if (size_ % kChunk == 0) {
      std::vector<std::unique_ptr<NodeT[]>>* spare = SpareGone() ? nullptr : &Spare().blocks;
      if (spare == nullptr || spare->empty()) {
        chunks_.push_back(std::make_unique<NodeT[]>(kChunk));
        fresh_ = true;
      } else {
        chunks_.push_back(std::move(spare->back()));
        spare->pop_back();
        fresh_ = false;
      }
    }
    NodeT& n = chunks_.back()[size_++ % kChunk];
    if (!fresh_) n = NodeT{};
    return n;
  }
  size_t Size() const { return size_; }

 private:
  static constexpr size_t kChunk = 64;
  // Blocks kept per thread: enough for two readings of a few hundred nodes.
  static constexpr size_t kSpareKept = 16;
  // A store that outlives its thread's spare blocks (one held by an object
  // destroyed at exit) frees its own.
  struct SpareBlocks {
    std::vector<std::unique_ptr<NodeT[]>> blocks;
    ~SpareBlocks() { SpareGone() = true; }
  };
  static SpareBlocks& Spare() {
    thread_local SpareBlocks spare;
    return spare;
  }
  static bool& SpareGone() {
    thread_local bool gone = false;
    return gone;
  }

  std::vector<std::unique_ptr<NodeT[]>> chunks_;
  size_t size_ = 0;
  // The last block was made new, its nodes not yet handed out.
  bool fresh_ = true;
};

// A read text: its tokens and the nodes over them, which live as long as the
// tree. The dialect's lexer and reader fill it; its token kinds must name
// kSpace and kComment, the tokens that carry no meaning.
template <typename TokenT, typename NodeT>
class TokenTree {
 public:
  using Rule = decltype(NodeT::rule);

  // The token list is one the thread gave back when there is one, with its
  // room: allocating and growing a list costs more than lexing a short
  // statement.
  explicit TokenTree(std::string text) : text_(std::move(text)) {
    if (SpareTokensGone()) return;
    std::vector<std::vector<TokenT>>& spare = SpareTokens().lists;
    if (!spare.empty()) {
      tokens_ = std::move(spare.back());
      spare.pop_back();
      tokens_.clear();
    }
  }
  ~TokenTree() {
    if (SpareTokensGone()) return;
    std::vector<std::vector<TokenT>>& spare = SpareTokens().lists;
    if (spare.size() < kSpareLists && tokens_.capacity() <= kSpareLargest) spare.push_back(std::move(tokens_));
  }
  TokenTree(const TokenTree&) = delete;
  TokenTree& operator=(const TokenTree&) = delete;

  const std::string& Text() const { return text_; }
  const std::vector<TokenT>& Tokens() const { return tokens_; }
  std::string_view TokenText(size_t i) const {
    const TokenT& t = tokens_[i];
    return std::string_view(text_).substr(t.Begin, t.End - t.Begin);
  }
  // The node's tokens joined without the white space and comments between.
  std::string NodeText(const NodeT& n) const {
    using K = decltype(TokenT::Kind);
    std::string out;
    for (size_t i = n.first; i <= n.last && i < tokens_.size(); ++i) {
      if (tokens_[i].Kind == K::kSpace || tokens_[i].Kind == K::kComment) continue;
      out += TokenText(i);
    }
    return out;
  }
  NodeT* Root() const { return root_; }

 protected:
  NodeT* Make(Rule r, size_t first) {
    NodeT& n = nodes_.Add();
    n.rule = r;
    n.first = first;
    n.last = first;
    return &n;
  }

  std::string text_;
  std::vector<TokenT> tokens_;
  NodeStore<NodeT> nodes_;
  NodeT* root_ = nullptr;

 private:
  // A check reads its statement and the rewritten text: two lists at once.
  static constexpr size_t kSpareLists = 2;
  static constexpr size_t kSpareLargest = 4096;
  // A tree that outlives its thread's spare lists (one held by an object
  // destroyed at exit) frees its own.
  struct SpareTokenLists {
    std::vector<std::vector<TokenT>> lists;
    ~SpareTokenLists() { SpareTokensGone() = true; }
  };
  static SpareTokenLists& SpareTokens() {
    thread_local SpareTokenLists spare;
    return spare;
  }
  static bool& SpareTokensGone() {
    thread_local bool gone = false;
    return gone;
  }
};

// Visits the node, then each kid in order, parents before children.
template <typename N, typename F>
void Walk(const N* n, F&& visit) {
  if (n == nullptr) return;
  visit(n);
  for (const N* k : n->kids) Walk(k, visit);
}

// Replacements of token ranges in one text. An outer replacement drops the
// ones inside it, and one inside a range already replaced has nothing left
// to replace; ranges that merely overlap are never asked for by the
// analyzers, which replace whole nodes.
class TokenEdits {
 public:
  // Replaces the tokens start..stop (inclusive) with the text.
  void Replace(size_t start, size_t stop, std::string text);
  bool Empty() const { return edits_.empty(); }

  // The whole text with the replacements made.
  template <typename TokenT>
  std::string Print(std::string_view text, std::span<const TokenT> tokens) const {
    std::string out;
    size_t at = 0;
    for (const Edit& e : Sorted()) {
      size_t begin = tokens[e.start].Begin;
      out.append(text.substr(at, begin - at));
      out += e.text;
      at = tokens[e.stop].End;
    }
    out.append(text.substr(at));
    return out;
  }
  template <typename Tree>
  std::string Print(const Tree& tree) const {
    return Print(std::string_view(tree.Text()), std::span(tree.Tokens()));
  }

 private:
  struct Edit {
    size_t start;
    size_t stop;
    std::string text;
  };
  std::vector<Edit> Sorted() const;

  std::vector<Edit> edits_;
};

// White space between tokens.
inline bool IsSpaceChar(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of the mark at `i`: the first of `longs` written there (longest
// first where one begins another), else 1 for a character of `singles`, else
// 0.
inline size_t MarkLength(std::string_view s, size_t i, std::span<const std::string_view> longs,
                         std::string_view singles) {
  for (std::string_view m : longs) {
    if (s[i] == m[0] && s.substr(i, m.size()) == m) return m.size();
  }
  return s[i] != '\0' && singles.find(s[i]) != std::string_view::npos ? 1 : 0;
}

// The end of a run of characters that `is` accepts, from `i` on.
template <typename Pred>
size_t RunEnd(std::string_view s, size_t i, Pred is) {
  while (i < s.size() && is(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The end of the line that holds `i`: the index of its line break, or the
// end of the text.
inline size_t LineEnd(std::string_view s, size_t i) {
  size_t end = s.find('\n', i);
  return end == std::string_view::npos ? s.size() : end;
}

// The end of the /* */ comment that opens at `i`; npos when it never closes.
inline size_t BlockCommentEnd(std::string_view s, size_t i) {
  size_t close = s.find("*/", i + 2);
  return close == std::string_view::npos ? close : close + 2;
}

// The end of the quoted run whose opening character is at `i` and that
// `close` ends; a doubled `close` stays inside unless `doubles` is off. npos
// when the run never closes.
inline size_t QuotedEnd(std::string_view s, size_t i, char close, bool doubles = true) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    if (doubles && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::string_view::npos;
}

}  // namespace kuv::sqlguard
