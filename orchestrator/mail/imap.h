// A small IMAP4rev1 client: the commands a reading tool needs and a reader
// of the responses they bring (literals, quoted strings, lists, ENVELOPE,
// extended BODYSTRUCTURE, LIST attributes and SEARCH results). Nothing an
// outside party supplies is spliced into a command raw: a string goes out
// quoted only when it is printable 7-bit text, else as a literal, and
// mailbox names travel in modified UTF-7.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mail/conn.h"

namespace kuv::mail::imap {

// One element of a response: an atom, a string (quoted or literal), NIL or
// a parenthesised list.
struct Value {
  enum Kind { kAtom, kString, kNil, kList };
  Kind Type = kNil;
  std::string Text;
  std::vector<Value> Items;

  bool IsList() const { return Type == kList; }
  // The text of an atom or string; empty for NIL and lists.
  const std::string& Str() const { return Text; }
};

// Reads the elements of one response line (with its literals).
base::Result<std::vector<Value>> Parse(std::string_view line, std::vector<std::string> literals);

// "text" when it may go quoted, else "{n}" and the bytes as a literal.
bool Quotable(std::string_view s);
// Modified UTF-7 of a mailbox name, and back (a name that is not valid
// modified UTF-7 comes back unchanged).
std::string EncodeMailbox(std::string_view utf8);
std::string DecodeMailbox(std::string_view mutf7);

// An argument of a command.
struct Arg {
  enum Kind { kAtom, kString };
  Kind Type;
  std::string Text;
};
inline Arg Atom(std::string text) { return Arg{Arg::kAtom, std::move(text)}; }
inline Arg Str(std::string text) { return Arg{Arg::kString, std::move(text)}; }

struct ListEntry {
  std::vector<std::string> Attributes;  // standard ones in their canonical spelling
  std::string Name;                     // UTF-8
};

struct Address {
  std::string Name;  // raw, possibly RFC 2047 encoded
  std::string Mailbox;
  std::string Host;
};

struct Envelope {
  std::string Date;     // raw
  std::string Subject;  // raw
  std::vector<Address> From;
  std::vector<Address> To;
  std::string MessageID;
};

struct Fetched {
  uint32_t UID = 0;
  std::vector<std::string> Flags;
  std::optional<Envelope> Env;
  std::optional<Value> Structure;
  std::optional<std::string> Body;  // BODY[] or BODY[]<0>
};

// A NO or BAD answer, or a failure of the exchange.
class Client {
 public:
  explicit Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  Conn& Connection() { return *conn_; }
  // Reads the greeting and the capabilities.
  base::Result<void> Start();
  // STARTTLS and the handshake; capabilities are asked afresh.
  base::Result<void> StartTLS(const TLSConfig& tls);
  bool Has(std::string_view capability) const;
  base::Result<void> Login(std::string_view user, std::string_view password);
  base::Result<void> AuthenticateXOAuth2(std::string_view user, std::string_view token);
  base::Result<std::vector<ListEntry>> List();
  base::Result<void> Examine(std::string_view mailbox);
  // UID SEARCH with the criteria; CHARSET UTF-8 when any string is not ASCII.
  base::Result<std::vector<uint32_t>> UIDSearch(const std::vector<Arg>& criteria);
  // UID FETCH of a set ("1,5,9") and the items written raw.
  base::Result<std::vector<Fetched>> UIDFetch(std::string_view set, std::string_view items);
  // LOGOUT and its completion; the connection is closed afterwards. True
  // when the server answered the goodbye: a caller that is done with the
  // server may leave it unread.
  bool Logout();

 private:
  struct Done {
    std::string Status;  // OK, NO or BAD
    std::string Text;
  };
  base::Result<Done> Run(std::string_view verb, const std::vector<Arg>& args,
                         const std::function<void(const std::vector<Value>&)>& untagged);
  base::Result<void> Expect(std::string_view what, const base::Result<Done>& done);
  base::Result<std::pair<std::string, std::vector<std::string>>> ReadResponse();
  void NoteCapabilities(std::string_view text);

  std::unique_ptr<Conn> conn_;
  std::vector<std::string> caps_;
  int tag_ = 0;
};

}  // namespace kuv::mail::imap
