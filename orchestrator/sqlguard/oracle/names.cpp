#include "sqlguard/oracle/names.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace kuv::sqlguard::oracle {
namespace {

bool NamesIsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Full upper-casing of valid UTF-8 text; nullopt when ICU cannot do it.
std::optional<std::string> UpperValid(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string in(static_cast<size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n16, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Upper-casing can lengthen the text (ß gives SS): ask for the size first.
  err = U_ZERO_ERROR;
  int32_t up_len = u_strToUpper(nullptr, 0, in.data(), n16, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string up(static_cast<size_t>(up_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToUpper(up.data(), up_len, in.data(), n16, "", &err);
  if (U_FAILURE(err)) return std::nullopt;
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, up.data(), up_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, up.data(), up_len, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

// Upper-cases `s`; bytes that are no valid UTF-8 stay as they are, so two
// different names never give the same stored form through them.
std::string Upper(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return base::AsciiUpper(s);
  std::string out;
  size_t run = 0;  // start of the current run of valid text
  auto flush = [&](size_t end) {
    if (end > run) {
      std::optional<std::string> up = UpperValid(s.substr(run, end - run));
      out += up ? *up : std::string(s.substr(run, end - run));
    }
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t n = base::DecodeRune(s, i, r);
    if (n == 0) {
      flush(i);
      out += s[i];
      ++i;
      run = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  return out;
}

// Whether the token carries no meaning (white space or a comment).
bool NamesSkipped(const Tree& tree, size_t i) {
  TokenKind k = tree.Tokens()[i].Kind;
  return k == TokenKind::kSpace || k == TokenKind::kComment;
}

// The end (one past the last token) of the node's tokens, stopping short of
// the node `stop`.
size_t NamesTokensEnd(const Tree& tree, const Node& n, const Node* stop = nullptr) {
  size_t end = std::min(n.last + 1, tree.Tokens().size());
  if (stop != nullptr) end = std::min(end, std::max(stop->first, n.first));
  return end;
}

// Names separated by periods among the significant tokens [begin, end), up
// to an @ (which sets `link`).
std::vector<std::string> DottedParts(const Tree& tree, size_t begin, size_t end, bool& link) {
  std::vector<std::string> parts;
  for (size_t i = begin; i < end; ++i) {
    if (NamesSkipped(tree, i)) continue;
    TokenKind k = tree.Tokens()[i].Kind;
    std::string_view tx = tree.TokenText(i);
    if (k == TokenKind::kPunct && tx == "@") {
      link = true;
      break;
    }
    if (k == TokenKind::kWord || k == TokenKind::kQuoted) {
      parts.push_back(Stored(tx));
    } else if (!(k == TokenKind::kPunct && tx == ".")) {
      break;
    }
  }
  return parts;
}

}  // namespace

std::string Stored(std::string_view text) {
  while (!text.empty() && NamesIsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && NamesIsBlank(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return Upper(text);
}

std::string NameOf(const Tree& tree, const Node* n) { return n == nullptr ? "" : Stored(tree.NodeText(*n)); }

TableParts TablePartsOf(const Tree& tree, const Node& tv) {
  TableParts out;
  if (tv.Kid(Rule::kXmltable) != nullptr) {
    out.xmltable = true;
    return out;
  }
  out.parts = DottedParts(tree, tv.first, NamesTokensEnd(tree, tv, tv.Kid(Rule::kPartitionExtensionClause)), out.link);
  return out;
}

Element GeneralElementOf(const Tree& tree, const Node& g) {
  Element out;
  for (const Node* part : g.kids) {
    if (part->rule != Rule::kGeneralElementPart) continue;
    size_t end = NamesTokensEnd(tree, *part);
    bool named = false;
    for (size_t i = part->first; i < end; ++i) {
      if (NamesSkipped(tree, i)) continue;
      if (!named) {
        out.parts.push_back(Stored(tree.TokenText(i)));
        named = true;
      }
      if (tree.Tokens()[i].Kind == TokenKind::kPunct && tree.TokenText(i) == "@") out.link = true;
    }
    if (!named) continue;
    if (out.call < 0 && part->Kid(Rule::kFunctionArgument) != nullptr) {
      out.call = static_cast<int>(out.parts.size()) - 1;
    }
  }
  return out;
}

Element ColumnNameOf(const Tree& tree, const Node& c) {
  Element out;
  bool link = false;
  out.parts = DottedParts(tree, c.first, NamesTokensEnd(tree, c), link);
  return out;
}

Element RoutineNameOf(const Tree& tree, const Node& r) {
  Element out;
  out.parts = DottedParts(tree, r.first, NamesTokensEnd(tree, r), out.link);
  return out;
}

}  // namespace kuv::sqlguard::oracle
