/*
 * Turns the syntax tree of a MySQL statement back into SQL text, and offers the same quoting for
 * single names and strings. Restore hands the root to Printer::Any, which picks a writer by node
 * kind; the writers call back into Any, Operand or List for their children and append to one
 * shared Text buffer. When the caller passes a Writing, the writers of names, literals and
 * variables also record where in the text each one stands, in the order written, and Statements
 * counts its semicolons. A form that cannot be written leaves the recursion as an exception, which
 * Restore turns into an error, so a half-written text is not returned.
 */
#include "sqlguard/mysql/restore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sqlguard/mysql/lexer.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard::mysql {
namespace {

// A form the restorer does not write (the statement is refused), and a
// node without a part the parser always gives it (a fault of ours, which
// Restore reports as ErrBrokenTree). Thrown from any depth of the writing
// and caught in Restore only.
struct CannotRestore {};
struct BrokenTree {};

// Out of line, so that the writers that may refuse need no frame for it.
[[noreturn, gnu::noinline, gnu::cold]] void Unrestorable() { throw CannotRestore{}; }
// Raised through Arg, when a function has fewer arguments than its form needs. A null child met by
// Any, Operand or Source goes to Unrestorable instead.
[[noreturn, gnu::noinline, gnu::cold]] void Broken() { throw BrokenTree{}; }

// The function's argument `i`, which its form always has.
const Node* Arg(const Func& f, size_t i) {
  // The check covers the count only. An argument that is present but null is returned as null and
  // refused later by Any or Operand.
  if (i >= f.args.size()) Broken();
  return f.args[i].get();
}

// ---- copying pieces ----

// A backquote, which a name must have doubled.
struct Backquote {
  bool Byte(unsigned char c) const { return c == '`'; }
};
// A character a string must have escaped: ' \ and the control characters
// (some of those, such as a tab, are written as they are: the careful copy
// then decides).
struct Escaped {
  bool Byte(unsigned char c) const { return c < 0x20 || c == '\'' || c == '\\'; }
};

// Copies `n` bytes from `from` to `to` and says whether `check` found none
// of its characters in them.
template <typename Check>
[[gnu::always_inline]] inline bool CopyChecked(char* to, const char* from, size_t n, Check check) {
  // There is no early exit: all `n` bytes are copied even after a hit, and `none` only gathers the
  // answer. A caller that gets false writes again from the same `to`, over this copy.
  bool none = true;
  for (size_t i = 0; i < n; ++i) {
    to[i] = from[i];
    none &= !check.Byte(static_cast<unsigned char>(from[i]));
  }
  return none;
}

// An empty piece may have no data at all.
inline void Copy(char* to, const char* from, size_t n) {
  // memcpy must not be given a null pointer even for zero bytes, and an empty string_view may hold
  // one.
  if (n != 0) std::memcpy(to, from, n);
}

// The name's characters with each backquote doubled, from `at`; the end.
char* DoubledBackquotes(char* at, std::string_view name) {
  for (char c : name) {
    *at++ = c;
    // The second backquote makes the pair that the server reads as one character of the name: a`b
    // becomes a``b.
    if (c == '`') *at++ = '`';
  }
  return at;
}

// The string's characters with the server's escapes, from `at`; the end.
[[gnu::noinline]] char* EscapedString(char* at, std::string_view value) {
  // At most two characters come out for each one read, which is why callers reserve twice the
  // size. The text it's, four characters, comes out as the five of it\'s.
  for (char c : value) {
    char escape = 0;
    switch (c) {
      case '\0': escape = '0'; break;
      case '\'': escape = '\''; break;
      case '\\': escape = '\\'; break;
      case '\n': escape = 'n'; break;
      case '\r': escape = 'r'; break;
      case '\x1a': escape = 'Z'; break;
      // Control characters without a case here, a tab for one, pass through unchanged; the
      // `continue` skips the two escape writes below.
      default: *at++ = c; continue;
    }
    *at++ = '\\';
    *at++ = escape;
  }
  return at;
}

// `name` in backquotes from `at`, which has room for twice its size and two;
// the end.
[[gnu::always_inline]] inline char* QuotedName(char* at, std::string_view name) {
  *at++ = '`';
  // A one-character name that is itself a backquote fills the whole reservation: 2 * 1 + 2 = 4
  // backquotes.
  at = DoubledBackquotes(at, name);
  *at++ = '`';
  return at;
}

// `value` in single quotes from `at`, which has room for twice its size and
// two; the end.
[[gnu::always_inline]] inline char* QuotedString(char* at, std::string_view value) {
  *at++ = '\'';
  // The copy is made on the assumption that nothing needs escaping. `at` moves only when that
  // held; otherwise EscapedString starts at the same place and overwrites the attempt.
  if (CopyChecked(at, value.data(), value.size(), Escaped{})) [[likely]] {
    at += value.size();
  } else {
    at = EscapedString(at, value);
  }
  *at++ = '\'';
  return at;
}

// The text being written: one buffer, grown by doubling, that appends
// without the bookkeeping of a std::string per piece. Writing goes through
// a local pointer (Room, then Wrote): a character stored could be any
// object as far as the compiler knows, so the buffer's own pointers would
// be read again after every one.
class Text {
 public:
  explicit Text(size_t room) { Resize(room); }

  // Room for `n` more characters: where to write them, and then to say
  // where the writing ended with Wrote.
  char* Room(size_t n) {
    // Compares the free space with `n`, so a request that fits exactly does not grow the buffer.
    // Growing may move the text, so a pointer taken before this call is no longer good after it,
    // while an offset is.
    if (static_cast<size_t>(end_ - at_) < n) [[unlikely]]
      Grow(n);
    return at_;
  }
  // `end` may lie well short of what Room reserved, since the reservations are worst cases. The
  // next piece starts here and overwrites the rest.
  void Wrote(char* end) { at_ = end; }
  // Where `at`, a place in the buffer, is in the text.
  size_t Offset(const char* at) const { return static_cast<size_t>(at - begin_); }
  // Where the text begins, until the buffer next grows.
  const char* Begin() const { return begin_; }
  // The characters written so far, not the length of buf_, which also counts the free space behind
  // them.
  size_t size() const { return Offset(at_); }

  // A fixed piece: its copy is a store or two of constants.
  template <size_t N>
  void Put(const char (&piece)[N]) {
    char* at = Room(N - 1);
    // N counts the literal's closing zero byte, so N - 1 leaves it out of the text.
    std::memcpy(at, piece, N - 1);
    at_ = at + (N - 1);
  }
  void Put(char c) {
    char* at = Room(1);
    *at = c;
    at_ = at + 1;
  }
  void Put(std::string_view piece) {
    char* at = Room(piece.size());
    Copy(at, piece.data(), piece.size());
    at_ = at + piece.size();
  }

  // Until now buf_ has been as long as the whole buffer; this cuts it to what was written before
  // moving it out. Callable on an rvalue only, because the pointers no longer describe a usable
  // buffer afterwards.
  std::string Take() && {
    buf_.resize(size());
    return std::move(buf_);
  }

 private:
  void Resize(size_t n) {
    // Taken before the resize, while at_ and begin_ still point into the same storage. On the
    // constructor's call buf_ is empty and nothing has been used.
    size_t used = buf_.empty() ? 0 : size();
    // resize_and_overwrite keeps the old characters and leaves the new ones without the zero
    // filling that resize would do. Returning the full size makes all of it part of the string, to
    // be written through the pointers.
    buf_.resize_and_overwrite(n, [](char*, size_t size) { return size; });
    // The storage may have moved, so all three pointers are worked out again from buf_.
    begin_ = buf_.data();
    at_ = begin_ + used;
    end_ = begin_ + buf_.size();
  }
  // Doubling keeps the copying in proportion to the text, and the second term covers a piece
  // larger than that. With 500 of 512 used, a request for 100 gives max(1024, 600) = 1024; a
  // request for 2000 gives 2500.
  [[gnu::noinline]] void Grow(size_t n) { Resize(std::max(2 * buf_.size(), size() + n)); }

  std::string buf_;
  char* begin_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// The reservation is the worst case, each character doubled plus the two quotes, so QuotedName
// itself needs no bounds checks.
void AppendQuoted(Text& out, std::string_view name) {
  char* at = out.Room(2 * name.size() + 2);
  out.Wrote(QuotedName(at, name));
}

void AppendQuotedString(Text& out, std::string_view value) {
  char* at = out.Room(2 * value.size() + 2);
  out.Wrote(QuotedString(at, value));
}

// The token a literal reads as, and that token's text.
Tok LiteralToken(Lit lit) {
  switch (lit) {
    case Lit::kString: return Tok::kString;
    case Lit::kInteger:
    case Lit::kDecimal:
    case Lit::kFloat: return Tok::kNumber;
    case Lit::kHex: return Tok::kHex;
    case Lit::kBit: return Tok::kBit;
    case Lit::kParam: return Tok::kParam;
    // NULL, TRUE and FALSE read as plain words.
    default: return Tok::kWord;
  }
}
// The three keywords are noted with the same spelling that Printer::Lit writes; the other forms
// are noted with the text held in the literal.
std::string_view LiteralText(const Literal& l) {
  switch (l.lit) {
    case Lit::kNull: return "NULL";
    case Lit::kTrue: return "TRUE";
    case Lit::kFalse: return "FALSE";
    default: return l.text;
  }
}

// Operands written in parentheses: every operator's expression, so that
// the text reads back into the same shape whatever the precedences.
constexpr uint64_t kCompound = KindBit(Kind::kUnary) | KindBit(Kind::kBinary) | KindBit(Kind::kIs) |
                               KindBit(Kind::kBetween) | KindBit(Kind::kIn) | KindBit(Kind::kLike) |
                               KindBit(Kind::kCollate) | KindBit(Kind::kInterval) | KindBit(Kind::kCase);

// Each kind is written by a function of its own, kept out of line, and Any
// only chooses one: the recursion through Any then costs a jump, not the
// saving and restoring of every register that the largest of the kinds
// would need.

class Printer {
 public:
  // Room for a typical statement without growing.
  Text out{512};
  // Where the values and names written are noted; null when no one asks.
  Writing* writing = nullptr;

  // Writes `n` with no parentheses around it, so a caller whose surroundings could regroup an
  // expression must use Operand or write them itself. A null child is refused here, which lets
  // most writers pass a child on without checking it.
  void Any(const Node* n) {
    if (n == nullptr) [[unlikely]]
      Unrestorable();
    switch (n->kind) {
      case Kind::kLiteral: return Lit(static_cast<const Literal&>(*n));
      case Kind::kColumn: return Column(static_cast<const ColumnRef&>(*n));
      case Kind::kVariable: return VariableRef(static_cast<const Variable&>(*n));
      case Kind::kKeyword: return Verbatim(static_cast<const Keyword&>(*n).text);
      case Kind::kUnary: return UnaryExpr(static_cast<const Unary&>(*n));
      case Kind::kBinary: return BinaryExpr(static_cast<const Binary&>(*n));
      case Kind::kIs: return IsExpr(static_cast<const Is&>(*n));
      case Kind::kBetween: return BetweenExpr(static_cast<const Between&>(*n));
      case Kind::kIn: return InExpr(static_cast<const In&>(*n));
      case Kind::kLike: return LikeExpr(static_cast<const Like&>(*n));
      case Kind::kQuantified: return QuantifiedQuery(static_cast<const Quantified&>(*n));
      case Kind::kFunc: return Function(static_cast<const Func&>(*n));
      case Kind::kAggregate: return AggregateCall(static_cast<const Aggregate&>(*n));
      case Kind::kWindowFunc: return WindowCall(static_cast<const WindowFunc&>(*n));
      case Kind::kWindowSpec: return WindowBody(static_cast<const WindowSpec&>(*n));
      case Kind::kCase: return CaseExpression(static_cast<const CaseExpr&>(*n));
      case Kind::kSubquery: return Parenthesized(static_cast<const Subquery&>(*n).query.get());
      case Kind::kExists: return ExistsQuery(static_cast<const Exists&>(*n));
      case Kind::kRow: return RowExpr(static_cast<const Row&>(*n));
      case Kind::kInterval: return IntervalExpr(static_cast<const Interval&>(*n));
      case Kind::kCollate: return CollateExpr(static_cast<const Collate&>(*n));
      case Kind::kDefault: return DefaultValue(static_cast<const DefaultExpr&>(*n));
      case Kind::kSelect: return SelectStmt(static_cast<const Select&>(*n));
      case Kind::kSetOp: return SetOperation(static_cast<const SetOp&>(*n));
      case Kind::kWith: return WithClause(static_cast<const With&>(*n));
      case Kind::kField: return FieldItem(static_cast<const Field&>(*n));
      case Kind::kTableName: return Table(static_cast<const TableName&>(*n));
      case Kind::kTableSource: return Source(static_cast<const TableSource&>(*n));
      case Kind::kJoin: return JoinClause(static_cast<const Join&>(*n));
      case Kind::kOrderItem: return Order(static_cast<const OrderItem&>(*n));
      case Kind::kInsert: return InsertStmt(static_cast<const Insert&>(*n));
      case Kind::kAssignment: return Assign(static_cast<const Assignment&>(*n));
      case Kind::kUpdate: return UpdateStmt(static_cast<const Update&>(*n));
      case Kind::kDelete: return DeleteStmt(static_cast<const Delete&>(*n));
      case Kind::kCall: return CallStmt(static_cast<const Call&>(*n));
      case Kind::kCreateProcedure: return Procedure(static_cast<const CreateProcedure&>(*n));
      case Kind::kDropProcedure: return DropStmt(static_cast<const DropProcedure&>(*n));
      case Kind::kShow: return ShowStmt(static_cast<const Show&>(*n));
      case Kind::kExplain: return ExplainStmt(static_cast<const Explain&>(*n));
      case Kind::kOther: return Verbatim(static_cast<const Other&>(*n).text);
      case Kind::kBlock: return BlockStmt(static_cast<const Block&>(*n));
      case Kind::kDeclareVar: return DeclareVariable(static_cast<const DeclareVar&>(*n));
      case Kind::kDeclareCursor: return DeclareCursorStmt(static_cast<const DeclareCursor&>(*n));
      case Kind::kDeclareHandler: return DeclareHandlerStmt(static_cast<const DeclareHandler&>(*n));
      case Kind::kIf: return IfStatement(static_cast<const IfStmt&>(*n));
      case Kind::kCaseStmt: return CaseStatement(static_cast<const CaseStmt&>(*n));
      case Kind::kWhile: return WhileLoop(static_cast<const While&>(*n));
      case Kind::kRepeat: return RepeatLoop(static_cast<const Repeat&>(*n));
      case Kind::kLoop: return PlainLoop(static_cast<const Loop&>(*n));
      case Kind::kCursorStmt: return Verbatim(static_cast<const CursorStmt&>(*n).text);
      case Kind::kFlow: return FlowStmt(static_cast<const Flow&>(*n));
      case Kind::kTransaction: return Verbatim(static_cast<const Transaction&>(*n).verb);
      // A kind without a writer is refused rather than skipped, so a node added to the tree cannot
      // silently vanish from the text. It needs a case here and a writer below.
      default: Unrestorable();
    }
  }

 private:
  // ---- names and values, each noted as written ----

  // Notes what was written from `pos` to `end`. Built in place: a note
  // built aside and copied whole is read back in wider pieces than it was
  // written in, which stalls the processor.
  void Note(size_t pos, size_t end, Tok type, std::string_view value, std::string_view introducer = {},
            const Literal* item = nullptr, bool function = false) {
    if (writing == nullptr) return;
    std::vector<Written>& notes = writing->Values;
    if (notes.size() == notes.capacity()) [[unlikely]]
      return NoteGrowing(pos, end, type, value, introducer, item, function);
    notes.emplace_back(pos, end, type, value, introducer, item, function);
  }
  // The rare step of adding a note to a full vector, kept out of line so that the reallocation
  // code is not copied into the writers that inline Note.
  [[gnu::noinline]] void NoteGrowing(size_t pos, size_t end, Tok type, std::string_view value,
                                     std::string_view introducer, const Literal* item, bool function) {
    writing->Values.emplace_back(pos, end, type, value, introducer, item, function);
  }

  // `name` in backquotes, after `before` (empty for none) and followed by
  // `after` (0 for nothing), written where it stands: for the writers most
  // statements pass through.
  [[gnu::always_inline]] void NameHere(std::string_view before, std::string_view name, char after = 0,
                                       bool function = false) {
    // Room for `before`, the name with all its characters doubled, two quotes and the one
    // character of `after`.
    char* at = out.Room(before.size() + 2 * name.size() + 3);
    // Read after Room, which may have moved the buffer; `begin` and `at` must belong to the same
    // storage for their difference to be an offset.
    const char* begin = out.Begin();
    Copy(at, before.data(), before.size());
    at += before.size();
    // The noted range takes in the quotes but neither `before` nor `after`. With " AS " starting
    // at offset 10 and the name x, the prefix fills 10 to 13 and the note runs from 14 to 17.
    size_t pos = static_cast<size_t>(at - begin);
    at = QuotedName(at, name);
    size_t end = static_cast<size_t>(at - begin);
    *at = after;
    // `after` has been stored even when it is 0, which saves a branch. In that case the end is not
    // moved past it, and the next piece overwrites it.
    out.Wrote(at + (after != 0));
    Note(pos, end, Tok::kQuoted, name, {}, nullptr, function);
  }
  // The same, by a call, for the others.
  [[gnu::noinline]] void Name(std::string_view before, std::string_view name, char after = 0, bool function = false) {
    NameHere(before, name, after, function);
  }
  // The type of the second argument picks the overload: a char, as in Name(schema, '.'), is a
  // suffix to this name, while a string, as in Name(" OVER ", name), makes the first argument a
  // prefix.
  void Name(std::string_view name, char after = 0) { Name({}, name, after); }

  // A value written as it reads: a number, a bare word.
  void Bare(Tok type, std::string_view text, bool function = false) {
    // The offset is taken before Put, which may grow the buffer. Nothing is quoted or escaped, so
    // the text must already be a complete token.
    size_t pos = out.size();
    out.Put(text);
    Note(pos, out.size(), type, text, {}, nullptr, function);
  }

  // ---- expressions ----

  // A piece of the tree written as it is: a keyword, a statement kept as
  // written.
  [[gnu::noinline]] void Verbatim(std::string_view text) { out.Put(text); }

  // Used where the child stands next to an operator or keyword that could capture part of it. For
  // the product of a sum and c it gives (`a` + `b`) * `c`; without the parentheses the product
  // would bind first.
  void Operand(const Node* n) {
    if (n == nullptr) [[unlikely]]
      Unrestorable();
    if (KindBit(n->kind) & kCompound) {
      out.Put('(');
      Any(n);
      out.Put(')');
      return;
    }
    Expression(n);
  }

  // Any, for an expression: most are columns, written without the choosing.
  void Expression(const Node* n) {
    if (n != nullptr && n->kind == Kind::kColumn) return Column(static_cast<const ColumnRef&>(*n));
    Any(n);
  }

  // ( query ), for a subquery.
  [[gnu::noinline]] void Parenthesized(const Node* n) {
    out.Put('(');
    Any(n);
    out.Put(')');
  }

  // An empty list writes nothing at all, so the caller decides whether its keyword or parentheses
  // appear. The items go through Any without parentheses, since the commas already keep them
  // apart.
  void List(const NodeList& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.Put(", ");
      Any(list[i].get());
    }
  }

  template <typename List>
  void Names(const List& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.Put(", ");
      Name(names[i]);
    }
  }

  // In the class this method shares its name with the enum of literal forms. Before :: the
  // language looks only for types and namespaces, so Lit::kString still means the enum.
  [[gnu::noinline]] void Lit(const Literal& l) {
    size_t pos = out.size();
    switch (l.lit) {
      case Lit::kString: {
        // The introducer, a blank, the string with each character escaped, and the two quotes.
        char* at = out.Room(l.introducer.size() + 1 + 2 * l.text.size() + 2);
        if (!l.introducer.empty()) {
          // N'..' in either case, like _charset'..', must stay joined to its string to read back as one value.
          Copy(at, l.introducer.data(), l.introducer.size());
          at += l.introducer.size();
          if (!JoinedIntroducer(l.introducer)) *at++ = ' ';
        }
        at = QuotedString(at, l.text);
        out.Wrote(at);
        // The range starts at the introducer, and the value is the unescaped text. The string it's
        // without an introducer is noted as those four characters over a range of seven, 'it\'s'.
        return Note(pos, out.Offset(at), Tok::kString, l.text, l.introducer, &l);
      }
      case Lit::kInteger:
      case Lit::kDecimal:
      case Lit::kFloat: out.Put(l.text); return Note(pos, out.size(), Tok::kNumber, l.text, {}, &l);
      case Lit::kHex:
        // Hex and bit literals have one written form each, a prefix and quotes. The text goes
        // between the quotes without escaping, so it must hold the digits alone.
        out.Put("X'");
        out.Put(l.text);
        out.Put('\'');
        break;
      case Lit::kBit:
        out.Put("B'");
        out.Put(l.text);
        out.Put('\'');
        break;
      case Lit::kNull: out.Put("NULL"); break;
      case Lit::kTrue: out.Put("TRUE"); break;
      case Lit::kFalse: out.Put("FALSE"); break;
      case Lit::kParam: out.Put("?"); break;
    }
    // Reached by the forms that left the switch with `break`; strings and numbers have made their
    // own note and returned.
    Note(pos, out.size(), LiteralToken(l.lit), LiteralText(l), {}, &l);
  }

  [[gnu::noinline]] void Column(const ColumnRef& c) {
    // Written and noted before `at` is taken below, because this call may grow the buffer and move
    // it.
    if (!c.schema.empty()) [[unlikely]]
      Name(c.schema, '.');
    // table.name in one reservation, noted once both are written.
    const std::string_view table = c.table;
    const std::string_view name = c.name;
    // Both parts with each character doubled, plus four quotes and the dot.
    char* at = out.Room(2 * (table.size() + name.size()) + 5);
    const char* begin = out.Begin();
    // Most are a short table name or alias and a short column name without
    // backquotes: `t`.`c` written in one go, with one look for backquotes.
    if (!table.empty() && table.size() <= 8 && name.size() <= 8) [[likely]] {
      // For `t`.`id`, t is 1 and n is 2: quotes at 0, 2, 4 and 7, the dot at 3, the names at 1 and
      // at 5, and t + n + 5 = 8 characters in all. The notes below are then 0 to 3 for the table
      // and 4 to 8 for the column.
      const size_t t = table.size();
      const size_t n = name.size();
      at[0] = '`';
      bool plain = CopyChecked(at + 1, table.data(), t, Backquote{});
      at[t + 1] = '`';
      at[t + 2] = '.';
      at[t + 3] = '`';
      plain &= CopyChecked(at + t + 4, name.data(), n, Backquote{});
      at[t + n + 4] = '`';
      // If either name holds a backquote, Wrote has not been called and `at` has not moved, so the
      // general path below writes over this attempt from the same place.
      if (plain) [[likely]] {
        out.Wrote(at + t + n + 5);
        const size_t start = static_cast<size_t>(at - begin);
        Note(start, start + t + 2, Tok::kQuoted, table);
        return Note(start + t + 3, start + t + n + 5, Tok::kQuoted, name);
      }
    }
    size_t table_pos = 0;
    size_t table_end = 0;
    if (!table.empty()) {
      table_pos = static_cast<size_t>(at - begin);
      at = QuotedName(at, table);
      table_end = static_cast<size_t>(at - begin);
      *at++ = '.';
    }
    const size_t pos = static_cast<size_t>(at - begin);
    at = QuotedName(at, name);
    out.Wrote(at);
    // The table is noted before the column, to keep the notes in the order of the text.
    if (!table.empty()) Note(table_pos, table_end, Tok::kQuoted, table);
    Note(pos, static_cast<size_t>(at - begin), Tok::kQuoted, name);
  }

  [[gnu::noinline]] void VariableRef(const Variable& v) {
    size_t pos = out.size();
    if (v.system) {
      out.Put("@@");
    } else {
      out.Put('@');
    }
    out.Put(v.name);
    // The note's range includes the @ or @@, but its value is the bare name; the token type tells
    // the two sorts of variable apart.
    Note(pos, out.size(), v.system ? Tok::kSystemVariable : Tok::kVariable, v.name);
  }

  [[gnu::noinline]] void UnaryExpr(const Unary& u) {
    out.Put(u.op);
    // These operators are words, and without the blank NOT before the literal 1 would read back as
    // the single word NOT1. An operator made of signs needs none.
    if (u.op == "NOT" || u.op == "BINARY") out.Put(' ');
    Operand(u.operand.get());
  }

  [[gnu::noinline]] void BinaryExpr(const Binary& b) {
    // Both sides go through Operand, so the grouping of the tree is spelled out: a nested left
    // side comes out as (`a` - `b`) - `c`.
    Operand(b.left.get());
    // " op ", in one reservation.
    const size_t n = b.op.size();
    char* at = out.Room(n + 2);
    *at = ' ';
    Copy(at + 1, b.op.data(), n);
    at[n + 1] = ' ';
    out.Wrote(at + n + 2);
    Operand(b.right.get());
  }

  [[gnu::noinline]] void IsExpr(const Is& i) {
    Operand(i.operand.get());
    if (i.negated) {
      out.Put(" IS NOT ");
    } else {
      out.Put(" IS ");
    }
    out.Put(i.what);
  }

  [[gnu::noinline]] void BetweenExpr(const Between& b) {
    Operand(b.operand.get());
    if (b.negated) {
      out.Put(" NOT BETWEEN ");
    } else {
      out.Put(" BETWEEN ");
    }
    // The parentheses Operand adds matter here: a bound that is itself an AND expression would
    // otherwise lend its AND to the BETWEEN and end the bound too early.
    Operand(b.low.get());
    out.Put(" AND ");
    Operand(b.high.get());
  }

  [[gnu::noinline]] void InExpr(const In& i) {
    Operand(i.operand.get());
    if (i.negated) {
      out.Put(" NOT IN (");
    } else {
      out.Put(" IN (");
    }
    // A subquery takes precedence over the list. The parentheses around both belong to IN, so the
    // query is written with Any and not Parenthesized.
    if (i.query) {
      Any(i.query.get());
    } else {
      List(i.list);
    }
    out.Put(')');
  }

  [[gnu::noinline]] void LikeExpr(const Like& l) {
    Operand(l.operand.get());
    if (l.negated) {
      out.Put(" NOT LIKE ");
    } else {
      out.Put(" LIKE ");
    }
    Operand(l.pattern.get());
    if (l.escape) {
      out.Put(" ESCAPE ");
      Operand(l.escape.get());
    }
  }

  [[gnu::noinline]] void QuantifiedQuery(const Quantified& q) {
    out.Put(q.quantifier);
    out.Put(" (");
    Any(q.query.get());
    out.Put(')');
  }

  [[gnu::noinline]] void AggregateCall(const Aggregate& a) {
    Bare(Tok::kWord, a.name, true);
    // Follows the name with no blank between them: in its default mode the server takes a name
    // such as COUNT for the built-in function only when the parenthesis comes directly after it.
    out.Put('(');
    if (a.distinct) out.Put("DISTINCT ");
    // A star normally comes with an empty `args`, for which List writes nothing: COUNT(*).
    if (a.star) out.Put('*');
    List(a.args);
    // The grammar fixes the order: DISTINCT, the arguments, ORDER BY, then SEPARATOR, as in
    // GROUP_CONCAT(DISTINCT `a` ORDER BY `a` SEPARATOR ',').
    if (!a.order.empty()) {
      out.Put(" ORDER BY ");
      List(a.order);
    }
    if (a.separator) {
      out.Put(" SEPARATOR ");
      Any(a.separator.get());
    }
    out.Put(')');
    if (a.over) Over(a.over.get());
  }

  [[gnu::noinline]] void WindowCall(const WindowFunc& w) {
    Bare(Tok::kWord, w.name, true);
    out.Put('(');
    List(w.args);
    out.Put(')');
    // Written without a test, unlike in AggregateCall: a window function must have its OVER part,
    // since Over reads the node straight away.
    Over(w.over.get());
  }

  [[gnu::noinline]] void CaseExpression(const CaseExpr& c) {
    out.Put("CASE");
    if (c.operand) {
      out.Put(' ');
      Operand(c.operand.get());
    }
    // `whens` is a flat list of pairs, the condition at an even index and its result right after
    // it: four entries make two WHEN .. THEN parts. The bound i + 1 keeps the second of a pair
    // inside the list.
    for (size_t i = 0; i + 1 < c.whens.size(); i += 2) {
      out.Put(" WHEN ");
      Any(c.whens[i].get());
      out.Put(" THEN ");
      Any(c.whens[i + 1].get());
    }
    if (c.otherwise) {
      out.Put(" ELSE ");
      Any(c.otherwise.get());
    }
    out.Put(" END");
  }

  [[gnu::noinline]] void ExistsQuery(const Exists& e) {
    out.Put("EXISTS (");
    Any(e.query.get());
    out.Put(')');
  }

  [[gnu::noinline]] void RowExpr(const Row& r) {
    if (r.keyword) {
      out.Put("ROW(");
    } else {
      out.Put('(');
    }
    List(r.items);
    out.Put(')');
  }

  [[gnu::noinline]] void IntervalExpr(const Interval& i) {
    out.Put("INTERVAL ");
    Operand(i.value.get());
    // The unit is a keyword kept as text and stands outside any parentheses of the value: INTERVAL
    // (`a` + 1) DAY.
    out.Put(' ');
    out.Put(i.unit);
  }

  [[gnu::noinline]] void CollateExpr(const Collate& c) {
    Operand(c.operand.get());
    Name(" COLLATE ", c.collation);
  }

  [[gnu::noinline]] void DefaultValue(const DefaultExpr& d) {
    out.Put("DEFAULT");
    // Without a column this is the bare DEFAULT of a value list; with one it is the function form
    // DEFAULT(`c`).
    if (d.column) {
      out.Put('(');
      Any(d.column.get());
      out.Put(')');
    }
  }

  [[gnu::noinline]] void Function(const Func& f) {
    // A schema makes the name quoted whatever `quoted` says. Without one, the name keeps the form
    // it had, quoted or bare, and in each case only the function's name is noted as a function,
    // not its schema.
    if (!f.schema.empty()) {
      Name(f.schema, '.');
      Name({}, f.name, 0, true);
    } else if (f.quoted) {
      Name({}, f.name, 0, true);
    } else {
      Bare(Tok::kWord, f.name, true);
    }
    // For functions called by name alone, such as CURRENT_DATE; the name is then the whole
    // expression.
    if (f.form == FuncForm::kNoParens) return;
    out.Put('(');
    switch (f.form) {
      // `extra` holds the keyword part of a special form, and its place differs: the type in
      // CAST(`a` AS CHAR), the character set in CONVERT(`a` USING utf8mb4), the unit in
      // EXTRACT(YEAR FROM `d`).
      case FuncForm::kCast:
        Any(Arg(f, 0));
        out.Put(" AS ");
        out.Put(f.extra);
        break;
      case FuncForm::kConvertType:
        Any(Arg(f, 0));
        out.Put(", ");
        out.Put(f.extra);
        break;
      case FuncForm::kConvertUsing:
      case FuncForm::kCharUsing:
        List(f.args);
        out.Put(" USING ");
        out.Put(f.extra);
        break;
      case FuncForm::kExtract:
        out.Put(f.extra);
        out.Put(" FROM ");
        Any(Arg(f, 0));
        break;
      case FuncForm::kPosition:
        // Operand rather than Any for the first argument, because an IN expression there would
        // otherwise compete with the IN that belongs to POSITION.
        Operand(Arg(f, 0));
        out.Put(" IN ");
        Any(Arg(f, 1));
        break;
      case FuncForm::kTrim:
        if (!f.extra.empty()) {
          out.Put(f.extra);
          out.Put(' ');
        }
        // With two arguments the first is what to strip and the last is the string; with one it is
        // the string alone, which back() finds in both cases. So TRIM(BOTH 'x' FROM `s`) and
        // TRIM(LEADING FROM `s`) share this code. At least one argument must be present.
        if (f.args.size() == 2) {
          Any(f.args[0].get());
          out.Put(' ');
        }
        out.Put("FROM ");
        Any(f.args.back().get());
        break;
      case FuncForm::kSubstringFrom:
        Any(Arg(f, 0));
        out.Put(" FROM ");
        Any(Arg(f, 1));
        // The length is optional: SUBSTRING(`s` FROM 2 FOR 3), or without the FOR part when there
        // are only two arguments.
        if (f.args.size() > 2) {
          out.Put(" FOR ");
          Any(f.args[2].get());
        }
        break;
      default: List(f.args);
    }
    out.Put(')');
  }

  void Over(const Node* n) {
    auto& w = static_cast<const WindowSpec&>(*n);
    // A spec that has only a name is written as a reference, OVER `w`. Any further part calls for
    // parentheses, and so does a spec with no parts, which becomes OVER ().
    if (w.partition.empty() && w.order.empty() && w.units.empty() && !w.name.empty()) {
      Name(" OVER ", w.name);
      return;
    }
    out.Put(" OVER (");
    WindowBody(w);
    out.Put(')');
  }

  // One end of a window frame. The value, if there is one, precedes its keyword, as in 1
  // PRECEDING; an end such as CURRENT ROW has none.
  void Bound(std::string_view kind, const NodePtr& value) {
    if (value) {
      Any(value.get());
      out.Put(' ');
    }
    out.Put(kind);
  }

  [[gnu::noinline]] void WindowBody(const WindowSpec& w) {
    // Empty until a part has been written and a blank from then on, so whichever part comes first
    // has no blank before it. The enclosing parentheses are the caller's, here Over and the WINDOW
    // clause of SelectStmt.
    std::string_view sep;
    if (!w.name.empty()) {
      Name(w.name);
      sep = " ";
    }
    if (!w.partition.empty()) {
      out.Put(sep);
      out.Put("PARTITION BY ");
      List(w.partition);
      sep = " ";
    }
    if (!w.order.empty()) {
      out.Put(sep);
      out.Put("ORDER BY ");
      List(w.order);
      sep = " ";
    }
    if (!w.units.empty()) {
      out.Put(sep);
      out.Put(w.units);
      out.Put(' ');
      // With BETWEEN both ends are written, as in ROWS BETWEEN 1 PRECEDING AND CURRENT ROW;
      // without it only the start is, and `end` is not looked at.
      if (w.between) out.Put("BETWEEN ");
      Bound(w.start_kind, w.start);
      if (w.between) {
        out.Put(" AND ");
        Bound(w.end_kind, w.end);
      }
    }
  }

  // ---- queries ----

  void Tail(const NodeList& order_by, const Limit& limit) {
    if (!order_by.empty()) {
      out.Put(" ORDER BY ");
      List(order_by);
    }
    if (limit.count) {
      out.Put(" LIMIT ");
      Any(limit.count.get());
      // Written with the OFFSET keyword, which leaves no doubt about which number is which:
      // MySQL's comma form LIMIT 10, 5 means LIMIT 5 OFFSET 10. An offset is only written together
      // with a count.
      if (limit.offset) {
        out.Put(" OFFSET ");
        Any(limit.offset.get());
      }
    }
  }

  // The options written before what a statement names, each followed by a
  // blank.
  void Options(const NameList& options) {
    for (std::string_view o : options) {
      out.Put(o);
      out.Put(' ');
    }
  }

  [[gnu::noinline]] void WithClause(const With& w) {
    if (w.recursive) {
      out.Put("WITH RECURSIVE ");
    } else {
      out.Put("WITH ");
    }
    for (size_t i = 0; i < w.ctes.size(); ++i) {
      const Cte& c = w.ctes[i];
      if (i > 0) out.Put(", ");
      Name(c.name);
      if (!c.columns.empty()) {
        out.Put(" (");
        Names(c.columns);
        out.Put(')');
      }
      out.Put(" AS (");
      Any(c.query.get());
      out.Put(')');
    }
    // The blank parts the clause from the statement that its caller writes right after it.
    out.Put(' ');
  }

  [[gnu::noinline]] void SelectStmt(const Select& s) {
    if (s.with) Any(s.with.get());
    if (s.form == SelectForm::kTable) {
      out.Put("TABLE ");
      // TABLE takes a bare table name, so the source inside the TableSource is written and its
      // alias and hints are passed over. The cast is unchecked: in this form `from` must be a
      // TableSource.
      Any(static_cast<const TableSource&>(*s.from).source.get());
      return Tail(s.order_by, s.limit);
    }
    // The rows are written by RowExpr, whose `keyword` flag gives the ROW that MySQL wants in
    // VALUES ROW(1, 2), ROW(3, 4).
    if (s.form == SelectForm::kValues) {
      out.Put("VALUES ");
      List(s.values);
      return Tail(s.order_by, s.limit);
    }
    // A SELECT with INTO sends its result somewhere other than to the client; that form is refused
    // as a whole, before anything of the SELECT is written.
    if (s.into) Unrestorable();
    out.Put("SELECT ");
    Options(s.options);
    for (size_t i = 0; i < s.fields.size(); ++i) {
      if (i > 0) out.Put(", ");
      const Node* f = s.fields[i].get();
      // The usual kind of item goes straight to its writer. Anything else, a null included, takes
      // the general way through Any.
      if (f != nullptr && f->kind == Kind::kField) {
        FieldItem(static_cast<const Field&>(*f));
      } else {
        Any(f);
      }
    }
    if (s.from) {
      out.Put(" FROM ");
      Any(s.from.get());
    }
    if (s.where) {
      out.Put(" WHERE ");
      Any(s.where.get());
    }
    if (!s.group_by.empty()) {
      out.Put(" GROUP BY ");
      List(s.group_by);
      // ROLLUP modifies GROUP BY, so it is written only when there are grouping items.
      if (s.rollup) out.Put(" WITH ROLLUP");
    }
    if (s.having) {
      out.Put(" HAVING ");
      Any(s.having.get());
    }
    if (!s.windows.empty()) {
      out.Put(" WINDOW ");
      for (size_t i = 0; i < s.windows.size(); ++i) {
        if (i > 0) out.Put(", ");
        Name(s.windows[i].name);
        out.Put(" AS (");
        Any(s.windows[i].spec.get());
        out.Put(')');
      }
    }
    // The locking clause, such as FOR UPDATE, comes after ORDER BY and LIMIT.
    Tail(s.order_by, s.limit);
    if (!s.lock.empty()) {
      out.Put(' ');
      out.Put(s.lock);
    }
  }

  [[gnu::noinline]] void SetOperation(const SetOp& s) {
    if (s.with) Any(s.with.get());
    for (size_t i = 0; i < s.branches.size(); ++i) {
      const SetBranch& b = s.branches[i];
      // The operator is kept with the branch that follows it, so `op` and `quantifier` of the
      // first branch are not written. A second branch with UNION and ALL gives .. UNION ALL ...
      if (i > 0) {
        out.Put(' ');
        out.Put(b.op);
        out.Put(' ');
        if (!b.quantifier.empty()) {
          out.Put(b.quantifier);
          out.Put(' ');
        }
      }
      const Select* sel = As<Select>(b.query.get());
      // A branch needs parentheses when it is not a plain SELECT or carries its own WITH, ORDER
      // BY, LIMIT or lock, which would otherwise read as belonging to the whole operation: (SELECT
      // .. LIMIT 1) UNION SELECT .. limits the first branch only. A single branch is wrapped to
      // keep it apart from the tail written below.
      bool wrap = sel == nullptr || sel->with || !sel->order_by.empty() || sel->limit.count || !sel->lock.empty() ||
                  s.branches.size() == 1;
      if (wrap) out.Put('(');
      Any(b.query.get());
      if (wrap) out.Put(')');
    }
    Tail(s.order_by, s.limit);
  }

  [[gnu::noinline]] void FieldItem(const Field& f) {
    // For `db`.`t`.* both prefixes are written, for `t`.* only the second, and for a lone star
    // neither.
    if (f.star) {
      if (!f.star_schema.empty()) Name(f.star_schema, '.');
      if (!f.star_table.empty()) Name(f.star_table, '.');
      out.Put('*');
      return;
    }
    Expression(f.expr.get());
    // A flag decides, not whether the alias is empty, so an alias that is the empty string is
    // still written.
    if (f.has_alias) NameHere(" AS ", f.alias);
  }

  [[gnu::noinline]] void Table(const TableName& t) {
    if (!t.schema.empty()) Name(t.schema, '.');
    NameHere({}, t.name);
    // The star form of a table name, as in the target list of DELETE `t`.* FROM ..
    if (t.star) out.Put(".*");
  }

  [[gnu::noinline]] void Source(const TableSource& t) {
    const Node* src = t.source.get();
    // Checked here because the kind is read next, before Any could refuse the null.
    if (src == nullptr) Unrestorable();
    if (src->kind == Kind::kSelect || src->kind == Kind::kSetOp) {
      if (t.lateral) out.Put("LATERAL ");
      // A derived table must stand in parentheses, and a join used as a single source needs them
      // to stay one group.
      Parenthesized(src);
    } else if (src->kind == Kind::kJoin) {
      Parenthesized(src);
    } else if (src->kind == Kind::kTableName) {
      Table(static_cast<const TableName&>(*src));
    } else {
      Any(src);
    }
    // The grammar sets the order of what follows a source: partitions, alias, column names, index
    // hints.
    if (!t.partition.empty()) {
      out.Put(' ');
      out.Put(t.partition);
    }
    if (!t.alias.empty()) NameHere(" AS ", t.alias);
    if (!t.columns.empty()) {
      out.Put(" (");
      Names(t.columns);
      out.Put(')');
    }
    if (!t.hints.empty()) {
      out.Put(' ');
      out.Put(t.hints);
    }
  }

  // Any, for a side of a join: most are tables, written without the choosing.
  void JoinSide(const Node* n) {
    if (n != nullptr && n->kind == Kind::kTableSource) return Source(static_cast<const TableSource&>(*n));
    Any(n);
  }

  [[gnu::noinline]] void JoinClause(const Join& j) {
    JoinSide(j.left.get());
    // A comma join puts its sign right after the left side; the others are written as words with
    // blanks around them, NATURAL first.
    if (j.type == ",") {
      out.Put(", ");
    } else {
      if (j.natural) {
        out.Put(" NATURAL ");
      } else {
        out.Put(' ');
      }
      out.Put(j.type);
      out.Put(' ');
    }
    const Node* right = j.right.get();
    // Joins read from left to right, so `a` JOIN `b` JOIN `c` groups a with b. A join on the right
    // side keeps its own grouping only in parentheses: `a` JOIN (`b` JOIN `c`).
    if (right != nullptr && right->kind == Kind::kJoin) {
      Parenthesized(right);
    } else {
      JoinSide(right);
    }
    if (j.on) {
      out.Put(" ON ");
      Any(j.on.get());
    }
    if (!j.usings.empty()) {
      out.Put(" USING (");
      Names(j.usings);
      out.Put(')');
    }
  }

  [[gnu::noinline]] void Order(const OrderItem& o) {
    Expression(o.expr.get());
    // Two flags, so that an item without a direction stays without one and a written ASC is kept.
    if (o.desc) out.Put(" DESC");
    if (o.asc) out.Put(" ASC");
  }

  // ---- statements ----

  [[gnu::noinline]] void InsertStmt(const Insert& ins) {
    if (ins.replace) {
      out.Put("REPLACE ");
    } else {
      out.Put("INSERT ");
    }
    Options(ins.options);
    out.Put("INTO ");
    Any(ins.table.get());
    if (!ins.columns.empty()) {
      out.Put(" (");
      List(ins.columns);
      out.Put(')');
    }
    // The source of the rows is chosen by which part is present: rows, then SET, else a query. A
    // single row without values still counts as a row and gives VALUES (), which inserts the
    // defaults.
    if (!ins.rows.empty()) {
      out.Put(" VALUES ");
      for (size_t i = 0; i < ins.rows.size(); ++i) {
        if (i > 0) {
          out.Put(", (");
        } else {
          out.Put('(');
        }
        List(ins.rows[i]);
        out.Put(')');
      }
    } else if (!ins.sets.empty()) {
      out.Put(" SET ");
      List(ins.sets);
    } else {
      out.Put(' ');
      // With neither rows nor assignments there must be a query; if it is null, Any refuses the
      // statement.
      Any(ins.query.get());
    }
    if (!ins.on_duplicate.empty()) {
      out.Put(" ON DUPLICATE KEY UPDATE ");
      List(ins.on_duplicate);
    }
  }

  // Serves SET in INSERT and UPDATE and the list after ON DUPLICATE KEY UPDATE. The value needs no
  // parentheses: only the first = is the assignment, and the rest reads as an expression.
  [[gnu::noinline]] void Assign(const Assignment& a) {
    Any(a.column.get());
    out.Put(" = ");
    Any(a.value.get());
  }

  [[gnu::noinline]] void UpdateStmt(const Update& u) {
    if (u.with) Any(u.with.get());
    out.Put("UPDATE ");
    Options(u.options);
    // Either a single source or a join, so an update of several tables needs no branch of its own.
    Any(u.tables.get());
    out.Put(" SET ");
    List(u.sets);
    if (u.where) {
      out.Put(" WHERE ");
      Any(u.where.get());
    }
    Tail(u.order_by, u.limit);
  }

  [[gnu::noinline]] void DeleteStmt(const Delete& d) {
    if (d.with) Any(d.with.get());
    out.Put("DELETE ");
    Options(d.options);
    // Three forms: DELETE FROM `t` for one table, and for several either DELETE FROM `a` USING `a`
    // JOIN `b` or DELETE `a` FROM `a` JOIN `b`. In the last two `targets` names the tables that
    // lose rows and `tables` is what is searched.
    if (d.targets.empty()) {
      out.Put("FROM ");
      Any(d.tables.get());
    } else if (d.using_form) {
      out.Put("FROM ");
      List(d.targets);
      out.Put(" USING ");
      Any(d.tables.get());
    } else {
      List(d.targets);
      out.Put(" FROM ");
      Any(d.tables.get());
    }
    if (d.where) {
      out.Put(" WHERE ");
      Any(d.where.get());
    }
    Tail(d.order_by, d.limit);
  }

  [[gnu::noinline]] void CallStmt(const Call& c) {
    out.Put("CALL ");
    if (!c.schema.empty()) Name(c.schema, '.');
    // The parentheses are written even for a call without arguments: CALL `p`().
    Name(c.name, '(');
    List(c.args);
    out.Put(')');
  }

  [[gnu::noinline]] void Procedure(const CreateProcedure& c) {
    out.Put("CREATE ");
    // Whatever stood between CREATE and PROCEDURE, kept as text.
    if (!c.head.empty()) {
      out.Put(c.head);
      out.Put(' ');
    }
    out.Put("PROCEDURE ");
    if (c.if_not_exists) out.Put("IF NOT EXISTS ");
    if (!c.schema.empty()) Name(c.schema, '.');
    Name(c.name, '(');
    for (size_t i = 0; i < c.params.size(); ++i) {
      const Param& p = c.params[i];
      if (i > 0) out.Put(", ");
      if (!p.mode.empty()) {
        out.Put(p.mode);
        out.Put(' ');
      }
      // A parameter is its mode, if any, then name and type, as in IN `id` INT. The name is quoted
      // and noted, the type copied as text.
      Name(p.name, ' ');
      out.Put(p.type);
    }
    out.Put(") ");
    // Each characteristic is followed by a blank, so the body can start directly after the last
    // one, or after the ") " when there are none.
    Options(c.characteristics);
    Any(c.body.get());
  }

  [[gnu::noinline]] void DropStmt(const DropProcedure& d) {
    if (d.if_exists) {
      out.Put("DROP PROCEDURE IF EXISTS ");
    } else {
      out.Put("DROP PROCEDURE ");
    }
    if (!d.schema.empty()) Name(d.schema, '.');
    Name(d.name);
  }

  [[gnu::noinline]] void ShowStmt(const Show& s) {
    out.Put("SHOW ");
    if (s.extended) out.Put("EXTENDED ");
    if (s.full) out.Put("FULL ");
    switch (s.what) {
      case ShowKind::kTables: out.Put("TABLES"); break;
      case ShowKind::kTableStatus: out.Put("TABLE STATUS"); break;
      case ShowKind::kColumns:
        out.Put("COLUMNS FROM ");
        Any(s.table.get());
        break;
      case ShowKind::kIndex:
        out.Put(s.index_word);
        out.Put(" FROM ");
        Any(s.table.get());
        break;
      case ShowKind::kCreateTable:
        out.Put("CREATE TABLE ");
        Any(s.table.get());
        // Returns at once: SHOW CREATE TABLE takes no database, LIKE or WHERE part.
        return;
      case ShowKind::kOther: Unrestorable();
    }
    // For columns and indexes this is a second FROM, which names the database after the one that
    // names the table.
    if (s.has_database) Name(" FROM ", s.database);
    if (s.like) {
      out.Put(" LIKE ");
      Any(s.like.get());
    }
    if (s.where) {
      out.Put(" WHERE ");
      Any(s.where.get());
    }
  }

  [[gnu::noinline]] void ExplainStmt(const Explain& e) {
    if (e.describe) {
      // A DESCRIBE is held as a Show whose table and LIKE value are the only parts written. `stmt`
      // must be a Show whenever `describe` is set, for the cast does not check it.
      auto& s = static_cast<const Show&>(*e.stmt);
      out.Put("DESCRIBE ");
      Any(s.table.get());
      if (s.like) {
        out.Put(' ');
        Any(s.like.get());
      }
      return;
    }
    if (e.analyze) {
      out.Put("EXPLAIN ANALYZE ");
    } else {
      out.Put("EXPLAIN ");
    }
    if (!e.format.empty()) {
      out.Put("FORMAT = ");
      out.Put(e.format);
      out.Put(' ');
    }
    Any(e.stmt.get());
  }

  // ---- compound statements ----

  void Label(std::string_view label) {
    // The label is written only at the start; MySQL does not need it repeated after END, so the
    // writers of blocks and loops leave it out there.
    if (label.empty()) return;
    Name(label);
    out.Put(": ");
  }

  // Each statement gets its semicolon and a blank, the last one too, so the closing keyword can
  // follow directly. The semicolons are counted because they belong to the bodies, not to a
  // separation of whole statements.
  void Statements(const NodeList& list) {
    for (const NodePtr& s : list) {
      Any(s.get());
      out.Put("; ");
      if (writing != nullptr) ++writing->Semicolons;
    }
  }

  [[gnu::noinline]] void BlockStmt(const Block& b) {
    Label(b.label);
    out.Put("BEGIN ");
    // MySQL accepts declarations only at the start of a block, so they are written ahead of the
    // other statements.
    Statements(b.decls);
    Statements(b.stmts);
    out.Put("END");
  }

  [[gnu::noinline]] void DeclareVariable(const DeclareVar& d) {
    out.Put("DECLARE ");
    // Several names may share one type and default: DECLARE `a`, `b` INT DEFAULT 0.
    Names(d.names);
    out.Put(' ');
    out.Put(d.type);
    if (d.value) {
      out.Put(" DEFAULT ");
      Any(d.value.get());
    }
  }

  [[gnu::noinline]] void DeclareCursorStmt(const DeclareCursor& d) {
    Name("DECLARE ", d.name);
    out.Put(" CURSOR FOR ");
    Any(d.query.get());
  }

  [[gnu::noinline]] void DeclareHandlerStmt(const DeclareHandler& d) {
    out.Put("DECLARE ");
    out.Put(d.action);
    out.Put(" HANDLER FOR ");
    out.Put(d.conditions);
    out.Put(' ');
    // No semicolon of its own here; the enclosing Statements adds the one that ends the
    // declaration.
    Any(d.stmt.get());
  }

  void Branch(const IfBranch& b, std::string_view keyword) {
    // A branch without a condition is the ELSE, and `keyword` is then unused. For it to read back
    // it must be the last in its list.
    if (b.cond) {
      out.Put(keyword);
      Any(b.cond.get());
      out.Put(" THEN ");
    } else {
      out.Put("ELSE ");
    }
    Statements(b.stmts);
  }

  [[gnu::noinline]] void IfStatement(const IfStmt& s) {
    // Only the first branch opens the statement; a later one with a condition becomes ELSEIF, so a
    // single END IF closes them all.
    for (size_t i = 0; i < s.branches.size(); ++i) Branch(s.branches[i], i == 0 ? "IF " : "ELSEIF ");
    out.Put("END IF");
  }

  [[gnu::noinline]] void CaseStatement(const CaseStmt& s) {
    out.Put("CASE ");
    if (s.value) {
      Any(s.value.get());
      out.Put(' ');
    }
    for (const IfBranch& b : s.whens) Branch(b, "WHEN ");
    // The statement ends with END CASE, while the expression written by CaseExpression ends with
    // END alone.
    out.Put("END CASE");
  }

  [[gnu::noinline]] void WhileLoop(const While& s) {
    Label(s.label);
    out.Put("WHILE ");
    Any(s.cond.get());
    out.Put(" DO ");
    Statements(s.body);
    out.Put("END WHILE");
  }

  [[gnu::noinline]] void RepeatLoop(const Repeat& s) {
    Label(s.label);
    out.Put("REPEAT ");
    Statements(s.body);
    // The condition comes after the body and has no semicolon behind it: REPEAT ..; UNTIL `done`
    // END REPEAT.
    out.Put("UNTIL ");
    Any(s.cond.get());
    out.Put(" END REPEAT");
  }

  [[gnu::noinline]] void PlainLoop(const Loop& s) {
    Label(s.label);
    out.Put("LOOP ");
    Statements(s.body);
    out.Put("END LOOP");
  }

  [[gnu::noinline]] void FlowStmt(const Flow& f) {
    out.Put(f.verb);
    out.Put(' ');
    Name(f.label);
  }
};

}  // namespace

const base::Error ErrBrokenTree = base::Error::Sentinel("a node of the statement's tree lacks a part it always has");

// The first reservation already covers the worst case, so the buffer does not grow. The result
// includes the quotes: a`b gives `a``b`.
std::string QuoteName(std::string_view name) {
  Text out(2 * name.size() + 2);
  AppendQuoted(out, name);
  return std::move(out).Take();
}

// Gives a complete literal, quotes included, with the same escapes that Restore writes; there is
// no introducer.
std::string QuoteString(std::string_view value) {
  Text out(2 * value.size() + 2);
  AppendQuotedString(out, value);
  return std::move(out).Take();
}

// `writing` may be null when only the text is wanted. Notes are added behind whatever it already
// holds, and after an error those made before the stop remain in it, so a caller should use its
// contents only with a successful result.
base::Result<std::string> Restore(const Node& n, Writing* writing) {
  Printer p;
  p.writing = writing;
  // Room for the names and values of a typical statement without growing.
  if (writing != nullptr) writing->Values.reserve(64);
  try {
    p.Any(&n);
  } catch (const CannotRestore&) {
    return base::Fail("a part of the statement cannot be written back out");
  } catch (const BrokenTree&) {
    return base::Fail(ErrBrokenTree);
  }
  // Moves the buffer out without copying it; `p` is not used again.
  return std::move(p.out).Take();
}

}  // namespace kuv::sqlguard::mysql
