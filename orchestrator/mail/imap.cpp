/*
 * Speaks the client side of IMAP over one connection and turns the server's answers into plain
 * structs. ReadResponse gathers a line with its literals, Parse makes a tree of values from them,
 * and Run sends a command and passes each parsed untagged answer to a callback until the line with
 * its own tag arrives. Expect then turns anything but OK into an error. Most commands are thin
 * layers over Run, while the XOAUTH2 sign-in drives its own exchange. Start has to come first,
 * because it takes the greeting off the stream and fills the capability list that Has consults.
 */
#include "mail/imap.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kuv::mail::imap {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kLineLimit = 1 << 20;
// Holds for each literal by itself and is checked before its bytes are read, so an announced size
// alone cannot make the client take in more than 64 MiB.
constexpr size_t kLiteralLimit = 64 << 20;

// ---- Reading -------------------------------------------------------------

class Tokens {
 public:
  // Keeps only a view of the line, so the line must outlive this object; the values it returns own
  // their text.
  Tokens(std::string_view line, std::vector<std::string> literals) : s_(line), literals_(std::move(literals)) {}

  // Reads the top-level elements, which have no parentheses around them. One broken element fails
  // the whole line, and an empty line gives an empty vector.
  Result<std::vector<Value>> All() {
    std::vector<Value> out;
    for (;;) {
      SkipSpaces();
      if (i_ >= s_.size()) return out;
      auto v = One();
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
    }
  }

 private:
  void SkipSpaces() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }

  // Reads s_[i_] at once, so i_ must stand on the first character of an element; both callers skip
  // the spaces and test for the end before they call. A list calls back here for each item, which
  // is how nesting in the line becomes nesting in Items.
  Result<Value> One() {
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      Value list{.Type = Value::kList};
      for (;;) {
        SkipSpaces();
        if (i_ >= s_.size()) return Fail(Errorf("the server's answer ends inside a list"));
        if (s_[i_] == ')') {
          ++i_;
          return list;
        }
        auto v = One();
        if (!v) return v;
        list.Items.push_back(std::move(*v));
      }
    }
    if (c == '"') {
      ++i_;
      Value str{.Type = Value::kString};
      while (i_ < s_.size() && s_[i_] != '"') {
        // Drops the backslash and takes the next character as it is, so an escaped quote does not
        // end the string.
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        str.Text.push_back(s_[i_++]);
      }
      if (i_ >= s_.size()) return Fail(Errorf("the server's answer ends inside a quoted string"));
      ++i_;
      return str;
    }
    if (c == '{') {
      size_t close = s_.find('}', i_);
      if (close == std::string_view::npos) return Fail(Errorf("the server's answer holds a broken literal"));
      i_ = close + 1;
      // The number in the braces is not used here, as ReadResponse has already fetched the bytes.
      // Markers and literals pair up by order alone: the first marker takes the first literal.
      if (next_ >= literals_.size()) return Fail(Errorf("the server's answer lacks a literal"));
      return Value{.Type = Value::kString, .Text = std::move(literals_[next_++])};
    }
    // A list consumes its own closing parenthesis above, so one met here was never opened. Without
    // this check the atom loop would stop at once without moving i_, and All would never finish.
    if (c == ')') return Fail(Errorf("the server's answer closes a list it did not open"));
    Value atom{.Type = Value::kAtom};
    // Inside brackets, spaces and parentheses belong to the atom, so BODY[HEADER.FIELDS (TO CC)]
    // stays one element.
    int depth = 0;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (depth == 0 && (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{')) break;
      if (d == '[') ++depth;
      if (d == ']' && depth > 0) --depth;
      atom.Text.push_back(d);
      ++i_;
    }
    // Only the bare word counts; a quoted "NIL" has returned above as a string.
    if (base::EqualFoldAscii(atom.Text, "NIL")) return Value{.Type = Value::kNil};
    return atom;
  }

  std::string_view s_;
  std::vector<std::string> literals_;
  size_t i_ = 0;
  size_t next_ = 0;
};

// The canonical spelling of the standard flags and mailbox attributes.
std::string Canonical(std::string_view flag) {
  static const char* const kKnown[] = {
      "\\Seen",        "\\Answered",    "\\Flagged",     "\\Deleted",       "\\Draft",  "\\Recent",
      "\\Noselect",    "\\NonExistent", "\\All",         "\\Archive",       "\\Drafts", "\\Junk",
      "\\Sent",        "\\Trash",       "\\HasChildren", "\\HasNoChildren", "\\Marked", "\\Unmarked",
      "\\Noinferiors", "\\Subscribed",  "\\Remote",      "\\Important"};
  // Matches without regard to case, so \SEEN comes back as \Seen, while a name not in the table,
  // such as $Label, keeps its spelling.
  for (const char* k : kKnown) {
    if (base::EqualFoldAscii(flag, k)) return k;
  }
  return std::string(flag);
}

// Takes only an atom that is a number from its first to its last character and fits 32 bits:
// "12x", "-1" and 4294967296 all give nothing.
std::optional<uint32_t> Number(const Value& v) {
  if (v.Type != Value::kAtom) return std::nullopt;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.Text.data(), v.Text.data() + v.Text.size(), n);
  if (ec != std::errc() || p != v.Text.data() + v.Text.size()) return std::nullopt;
  return n;
}

std::vector<Address> Addresses(const Value& v) {
  std::vector<Address> out;
  if (!v.IsList()) return out;
  for (const Value& a : v.Items) {
    // An address is a list of name, route, mailbox and host; the route at index 1 is not kept.
    // Shorter lists are passed over, which keeps the indexes below in range.
    if (!a.IsList() || a.Items.size() < 4) continue;
    // Group markers carry no host (start) or no mailbox (end).
    if (a.Items[2].Type == Value::kNil || a.Items[3].Type == Value::kNil) continue;
    out.push_back(Address{.Name = a.Items[0].Str(), .Mailbox = a.Items[2].Str(), .Host = a.Items[3].Str()});
  }
  return out;
}

Envelope EnvelopeOf(const Value& v) {
  Envelope e;
  // An envelope has ten fields, so a shorter list gives an empty Envelope rather than a
  // half-filled one. Sender, reply-to, cc, bcc and in-reply-to lie between the indexes read below
  // and are left out.
  if (!v.IsList() || v.Items.size() < 10) return e;
  e.Date = v.Items[0].Str();
  e.Subject = v.Items[1].Str();
  e.From = Addresses(v.Items[2]);
  e.To = Addresses(v.Items[5]);
  e.MessageID = v.Items[9].Str();
  return e;
}

// Escapes quotes and backslashes only, so the text must have passed Quotable first, as Run sees
// to: a line break would go through unchanged and end the command.
std::string QuoteArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Modified base64 of UTF-16BE.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

}  // namespace

Result<std::vector<Value>> Parse(std::string_view line, std::vector<std::string> literals) {
  return Tokens(line, std::move(literals)).All();
}

bool Quotable(std::string_view s) {
  // The range shuts out CR, LF, NUL and every byte from 0x7f up, whether char is signed or not. An
  // empty string passes and goes out as a pair of quotes.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string EncodeMailbox(std::string_view utf8) {
  std::string out;
  // UTF-16 units waiting to be encoded. Neighbouring characters share one &...- run, so they
  // gather here until a printable character or the end of the name flushes them.
  std::u16string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back('&');
    uint32_t bits = 0;
    int n = 0;
    for (char16_t u : pending) {
      for (int shift : {8, 0}) {
        // Only the lowest n bits are still to be written; older ones shift out of the top
        // harmlessly. For ü the bytes 00 FC give the groups 000000 and 001111, "A" and "P", and
        // leave the four bits 1100.
        bits = (bits << 8) | ((u >> shift) & 0xff);
        n += 8;
        while (n >= 6) {
          n -= 6;
          out.push_back(kB64[(bits >> n) & 0x3f]);
        }
      }
    }
    // Fills the last group with zeros on the right: the 1100 left from ü becomes 110000, which is
    // 48 or "w", so the run reads &APw-.
    if (n > 0) out.push_back(kB64[(bits << (6 - n)) & 0x3f]);
    out.push_back('-');
    pending.clear();
  };
  for (size_t i = 0; i < utf8.size();) {
    char32_t r = 0;
    size_t len = base::DecodeRune(utf8, i, r);
    // A length of 0 would leave i in place and the loop would never end.
    if (len == 0) len = 1;
    i += len;
    // Control characters fail this test and go into the encoded run, so the result is printable
    // 7-bit text even for a name with a line break in it.
    if (r >= 0x20 && r <= 0x7e) {
      flush();
      if (r == '&') {
        out.append("&-");
      } else {
        out.push_back(static_cast<char>(r));
      }
      continue;
    }
    // Beyond 16 bits a character needs a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
    // 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      pending.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
      pending.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      pending.push_back(static_cast<char16_t>(r));
    }
  }
  flush();
  return out;
}

std::string DecodeMailbox(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t end = s.find('-', i + 1);
    // Gives back the whole name as it came, dropping what was decoded so far, so a caller does not
    // get a half-decoded name.
    if (end == std::string_view::npos) return std::string(s);
    if (end == i + 1) {
      out.push_back('&');
      i = end;
      continue;
    }
    uint32_t bits = 0;
    int n = 0;
    std::u16string units;
    for (size_t j = i + 1; j < end; ++j) {
      size_t v = kB64.find(s[j]);
      if (v == std::string_view::npos) return std::string(s);
      bits = (bits << 6) | static_cast<uint32_t>(v);
      n += 6;
      // Six bits arrive at a time and a unit leaves once 16 are there. "APw" brings 18 bits: the
      // unit 0x00FC and two bits of padding, which are dropped.
      if (n >= 16) {
        n -= 16;
        units.push_back(static_cast<char16_t>((bits >> n) & 0xffff));
      }
    }
    for (size_t k = 0; k < units.size(); ++k) {
      char32_t r = units[k];
      if (r >= 0xd800 && r < 0xdc00 && k + 1 < units.size()) {
        // Undoes the split made in EncodeMailbox: D83D and DE00 give 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra step of k uses up the second unit.
        r = 0x10000 + ((r - 0xd800) << 10) + (units[++k] - 0xdc00);
      }
      base::AppendRune(out, r);
    }
    i = end;
  }
  return out;
}

// ---- The client ------------------------------------------------------------

Result<std::pair<std::string, std::vector<std::string>>> Client::ReadResponse() {
  // Keeps the {n} markers in place while the bytes go to the other list, so Parse can match them
  // up in order. A literal does not end the response: the loop reads on, because the rest of the
  // line follows the bytes.
  std::string text;
  std::vector<std::string> literals;
  for (;;) {
    auto line = conn_->ReadLine(kLineLimit);
    if (!line) return Fail(line.error());
    text.append(*line);
    // A literal announced at the end of the line: {n} or {n+}.
    if (text.empty() || text.back() != '}') break;
    size_t open = text.rfind('{');
    if (open == std::string::npos) break;
    // Leaves out both braces: in "X {12}" the brace is at 2 and the size is 6, so the view starts
    // at 3 and holds 2 characters.
    std::string_view digits(text.data() + open + 1, text.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    size_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // No number between the braces means the text merely ends in "}", and the response is
    // complete.
    if (ec != std::errc() || p != digits.data() + digits.size()) break;
    if (n > kLiteralLimit) return Fail(Errorf("the server sent a literal of {} bytes", n));
    auto bytes = conn_->ReadExactly(n);
    if (!bytes) return Fail(bytes.error());
    literals.push_back(std::move(*bytes));
  }
  return std::pair{std::move(text), std::move(literals)};
}

void Client::NoteCapabilities(std::string_view text) {
  // Each announcement replaces the earlier list as a whole. Words are stored in upper case, so Has
  // needs only an exact comparison.
  caps_.clear();
  for (auto& word : base::Split(text, " ")) {
    if (!word.empty()) caps_.push_back(base::AsciiUpper(word));
  }
}

bool Client::Has(std::string_view capability) const {
  std::string want = base::AsciiUpper(capability);
  return std::find(caps_.begin(), caps_.end(), want) != caps_.end();
}

Result<Client::Done> Client::Run(std::string_view verb, const std::vector<Arg>& args,
                                 const std::function<void(const std::vector<Value>&)>& untagged) {
  std::string tag = fmt::format("k{}", ++tag_);
  std::string pending = tag + " " + std::string(verb);
  // Sorts one response: a Done for the line that ends this command, an empty optional for anything
  // the loop should read past, an error when an untagged answer does not parse.
  auto handle = [&](const std::string& text, std::vector<std::string> literals) -> Result<std::optional<Done>> {
    // The space belongs to the match; without it k1 would also match the start of k12.
    if (text.starts_with(tag + " ")) {
      std::string_view rest = std::string_view(text).substr(tag.size() + 1);
      size_t sp = rest.find(' ');
      Done d{.Status = base::AsciiUpper(rest.substr(0, sp)),
             .Text = sp == std::string_view::npos ? "" : std::string(rest.substr(sp + 1))};
      return std::optional<Done>(std::move(d));
    }
    if (text.starts_with("* ")) {
      std::string_view rest = std::string_view(text).substr(2);
      std::string first = base::AsciiUpper(rest.substr(0, rest.find(' ')));
      if (first == "CAPABILITY") {
        // The cut is capped at the length of the text, so a bare CAPABILITY gives an empty list
        // instead of an out-of-range throw.
        NoteCapabilities(rest.substr(std::min(rest.size(), first.size() + 1)));
        return std::optional<Done>();
      }
      // Status lines carry free text for people, which need not have balanced quotes or
      // parentheses, so they do not go to Parse; only a capability code is picked out.
      if (first == "OK" || first == "NO" || first == "BAD" || first == "BYE" || first == "PREAUTH") {
        size_t code = rest.find("[CAPABILITY ");
        if (code != std::string_view::npos) {
          size_t end = rest.find(']', code);
          // The 12 is the length of "[CAPABILITY " with its blank. If the bracket is not closed,
          // the rest of the line is taken.
          NoteCapabilities(rest.substr(code + 12, end == std::string_view::npos ? end : end - code - 12));
        }
        return std::optional<Done>();
      }
      auto values = Parse(rest, std::move(literals));
      if (!values) return Fail(values.error());
      if (untagged) untagged(*values);
    }
    return std::optional<Done>();
  };
  for (const Arg& a : args) {
    pending.push_back(' ');
    // An atom goes out exactly as given, so text from outside must be passed as Str to be quoted
    // or counted.
    if (a.Type == Arg::kAtom || Quotable(a.Text)) {
      pending.append(a.Type == Arg::kAtom ? a.Text : QuoteArg(a.Text));
      continue;
    }
    // A synchronising literal: the server says go on before the bytes follow.
    pending.append(fmt::format("{{{}}}\r\n", a.Text.size()));
    if (auto w = conn_->Write(pending); !w) return Fail(w.error());
    pending.clear();
    // Untagged answers may arrive before the go-ahead and are handled as usual. A tagged line here
    // means the server has ended the command early, so the literal's bytes are not sent.
    for (;;) {
      auto r = ReadResponse();
      if (!r) return Fail(r.error());
      if (r->first.starts_with("+")) break;
      auto d = handle(r->first, std::move(r->second));
      if (!d) return Fail(d.error());
      if (*d) return std::move(**d);
    }
    // The bytes open the next write, and the remaining arguments or the final line break follow
    // them directly.
    pending = a.Text;
  }
  pending.append("\r\n");
  if (auto w = conn_->Write(pending); !w) return Fail(w.error());
  for (;;) {
    auto r = ReadResponse();
    if (!r) return Fail(r.error());
    // The command has gone out in full by now, so there is nothing to answer a go-ahead with.
    if (r->first.starts_with("+")) return Fail(Errorf("the server asked for more than the command holds"));
    auto d = handle(r->first, std::move(r->second));
    if (!d) return Fail(d.error());
    if (*d) return std::move(**d);
  }
}

Result<void> Client::Expect(std::string_view what, const Result<Done>& done) {
  if (!done) return Fail(done.error());
  if (done->Status == "OK") return {};
  // The server's own words come first; the name of the command serves only when it gave none.
  std::string text = done->Text.empty() ? fmt::format("{} refused", what) : done->Text;
  return Fail(Errorf("{}", text));
}

Result<void> Client::Start() {
  auto greeting = ReadResponse();
  if (!greeting) return Fail(greeting.error());
  const std::string& g = greeting->first;
  if (!g.starts_with("* OK") && !g.starts_with("* PREAUTH")) {
    return Fail(Errorf("the server did not greet: {}", g.substr(0, 200)));
  }
  size_t code = g.find("[CAPABILITY ");
  if (code != std::string::npos) {
    size_t end = g.find(']', code);
    // Capabilities in the greeting save a round trip. Otherwise Run asks, and its handler stores
    // the answer, which is why no callback is passed.
    NoteCapabilities(std::string_view(g).substr(code + 12, end == std::string::npos ? end : end - code - 12));
    return {};
  }
  return Expect("CAPABILITY", Run("CAPABILITY", {}, nullptr));
}

Result<void> Client::StartTLS(const TLSConfig& tls) {
  if (!Has("STARTTLS")) return Fail(Errorf("the server does not offer STARTTLS"));
  if (auto r = Expect("STARTTLS", Run("STARTTLS", {}, nullptr)); !r) return r;
  if (auto h = conn_->Handshake(tls); !h) return h;
  // What was learnt in clear text must not carry over into the encrypted session. Clearing first
  // leaves the list empty if the new request fails.
  caps_.clear();
  return Expect("CAPABILITY", Run("CAPABILITY", {}, nullptr));
}

Result<void> Client::Login(std::string_view user, std::string_view password) {
  // Passed as Str, a quote in the password is escaped, and a password with bytes beyond ASCII goes
  // out as a literal.
  return Expect("LOGIN", Run("LOGIN", {Str(std::string(user)), Str(std::string(password))}, nullptr));
}

Result<void> Client::AuthenticateXOAuth2(std::string_view user, std::string_view token) {
  std::string initial = base::Base64Encode(XOAuth2(user, token));
  std::string tag = fmt::format("k{}", ++tag_);
  // With SASL-IR the response rides on the command line itself; without it the client waits for
  // the server's go-ahead. Run is not used, since it treats a go-ahead after the full command as
  // an error.
  bool inline_response = Has("SASL-IR");
  std::string line = tag + " AUTHENTICATE XOAUTH2" + (inline_response ? " " + initial : "") + "\r\n";
  if (auto w = conn_->Write(line); !w) return w;
  bool sent = inline_response;
  for (;;) {
    auto r = ReadResponse();
    if (!r) return Fail(r.error());
    const std::string& text = r->first;
    if (text.starts_with("+")) {
      // The first go-ahead takes the response; a later one carries the
      // server's complaint, answered empty so it ends the exchange.
      if (auto w = conn_->Write(sent ? std::string("\r\n") : initial + "\r\n"); !w) return w;
      sent = true;
      continue;
    }
    if (text.starts_with(tag + " ")) {
      std::string_view rest = std::string_view(text).substr(tag.size() + 1);
      if (base::EqualFoldAscii(rest.substr(0, 2), "OK")) {
        size_t code = rest.find("[CAPABILITY ");
        if (code != std::string_view::npos) {
          size_t end = rest.find(']', code);
          NoteCapabilities(rest.substr(code + 12, end == std::string_view::npos ? end : end - code - 12));
        }
        return {};
      }
      // Cuts off the status word, so the error holds only the server's explanation.
      size_t sp = rest.find(' ');
      return Fail(Errorf(
          "{}", sp == std::string_view::npos ? std::string("AUTHENTICATE refused") : std::string(rest.substr(sp + 1))));
    }
  }
}

Result<std::vector<ListEntry>> Client::List() {
  std::vector<ListEntry> out;
  auto done = Run("LIST", {Str(""), Str("*")}, [&](const std::vector<Value>& v) {
    // An answer reads LIST, attributes, separator, name; the separator at index 2 is not kept.
    if (v.size() < 4 || v[0].Type != Value::kAtom || !base::EqualFoldAscii(v[0].Text, "LIST")) return;
    ListEntry e;
    for (const Value& a : v[1].Items) e.Attributes.push_back(Canonical(a.Str()));
    e.Name = DecodeMailbox(v[3].Str());
    out.push_back(std::move(e));
  });
  if (auto r = Expect("LIST", done); !r) return Fail(r.error());
  return out;
}

Result<void> Client::Examine(std::string_view mailbox) {
  // EXAMINE opens the mailbox read-only, where SELECT would allow changes.
  return Expect("EXAMINE", Run("EXAMINE", {Str(EncodeMailbox(mailbox))}, nullptr));
}

Result<std::vector<uint32_t>> Client::UIDSearch(const std::vector<Arg>& criteria) {
  std::vector<Arg> args{Atom("SEARCH")};
  bool ascii = std::all_of(criteria.begin(), criteria.end(), [](const Arg& a) {
    return std::all_of(a.Text.begin(), a.Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
  // The charset has to stand between SEARCH and the criteria. It is named only when needed, so a
  // plain ASCII search goes out without it.
  if (!ascii) {
    args.push_back(Atom("CHARSET"));
    args.push_back(Atom("UTF-8"));
  }
  args.insert(args.end(), criteria.begin(), criteria.end());
  std::vector<uint32_t> uids;
  auto done = Run("UID", args, [&](const std::vector<Value>& v) {
    if (v.empty() || v[0].Type != Value::kAtom || !base::EqualFoldAscii(v[0].Text, "SEARCH")) return;
    for (size_t i = 1; i < v.size(); ++i) {
      // Numbers add up over several SEARCH lines and stay in the server's order; elements that are
      // not numbers are passed over.
      if (auto n = Number(v[i])) uids.push_back(*n);
    }
  });
  if (auto r = Expect("SEARCH", done); !r) return Fail(r.error());
  return uids;
}

Result<std::vector<Fetched>> Client::UIDFetch(std::string_view set, std::string_view items) {
  std::vector<Fetched> out;
  auto done =
      Run("UID", {Atom("FETCH"), Atom(std::string(set)), Atom(std::string(items))}, [&](const std::vector<Value>& v) {
        // The message's sequence number comes first, as in "12 FETCH (...)", so the keyword is at
        // index 1 and the list at 2.
        if (v.size() < 3 || !base::EqualFoldAscii(v[1].Text, "FETCH") || !v[2].IsList()) return;
        Fetched f;
        const auto& kv = v[2].Items;
        // The list alternates key and value; a last key without a value is ignored.
        for (size_t i = 0; i + 1 < kv.size(); i += 2) {
          std::string key = base::AsciiUpper(kv[i].Text);
          const Value& val = kv[i + 1];
          if (key == "UID") {
            f.UID = Number(val).value_or(0);
          } else if (key == "FLAGS") {
            for (const Value& fl : val.Items) f.Flags.push_back(Canonical(fl.Str()));
          } else if (key == "ENVELOPE") {
            f.Env = EnvelopeOf(val);
          } else if (key == "BODYSTRUCTURE") {
            f.Structure = val;
          } else if (key.starts_with("BODY[]")) {
            // The prefix test also accepts BODY[]<0>, the answer to a partial fetch. A NIL leaves
            // Body unset, which differs from an empty body.
            if (val.Type == Value::kString) f.Body = val.Text;
          }
        }
        out.push_back(std::move(f));
      });
  if (auto r = Expect("FETCH", done); !r) return Fail(r.error());
  return out;
}

bool Client::Logout() {
  const bool answered = Expect("LOGOUT", Run("LOGOUT", {}, nullptr)).has_value();
  // Closes whether or not the server answered, so the client cannot run further commands
  // afterwards.
  conn_->Close();
  return answered;
}

}  // namespace kuv::mail::imap
