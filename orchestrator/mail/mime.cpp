/*
 * Turns raw mail into a Message and an Outgoing into raw mail. Reading parses the bytes into a
 * GMime tree, copies out the header fields, then walks the parts depth first to fill the two text
 * bodies and the attachment list. Writing runs the other way: Build assembles a GMime tree whose
 * attachments are still open files, and WriteTo serialises it into a stream, so file bytes are
 * read only at that point. Write and Measure differ just in the stream they pass, one keeping the
 * bytes and one counting them. GMime has to be initialised before its first use, so the entry
 * points go through Init, and references are released by Ref or by hand once a container holds its
 * own.
 */
#include "mail/mime.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <mutex>

#include "base/text.h"

namespace kuv::mail::mime {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Cheap to call again: the once flag lets g_mime_init run a single time, even when several threads
// arrive together.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T>
class Ref {
 public:
  // Takes over the caller's reference without adding one, so pass only pointers the caller owns; a
  // borrowed pointer would be released once too often.
  explicit Ref(T* p = nullptr) : p_(p) {}
  ~Ref() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  // A copy would release the same reference a second time.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }  // NOLINT(readability-identifier-naming): as a smart pointer names it
  // NOLINTNEXTLINE(readability-identifier-naming): as a smart pointer names it
  void reset(T* p) {
    // The old reference goes first, so the new pointer must not be the one already held.
    if (p_ != nullptr) g_object_unref(p_);
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

// For GLib and GMime calls that return a string the caller must free: copies it, frees the
// original and turns null into an empty string.
std::string Owned(char* s) {
  if (s == nullptr) return "";
  std::string out(s);
  g_free(s);
  return out;
}

// Writes the date in its own offset rather than converting it to UTC. An offset of +0200 is 120
// minutes and gives "+02:00"; zero gives "Z". A null date gives an empty string.
std::string FormatDate(GDateTime* dt) {
  if (dt == nullptr) return "";
  std::string text = Owned(g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S"));
  // GLib reports the offset in microseconds; the division leaves whole minutes.
  GTimeSpan offset = g_date_time_get_utc_offset(dt) / G_TIME_SPAN_MINUTE;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already kept, so the minutes are made positive before splitting: -330 becomes 330
  // and prints as "-05:30", where a negative remainder would spoil the format.
  if (offset < 0) offset = -offset;
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

// Flattens the list into one line of Mailbox forms joined by ", ". Members of a group are listed
// in place and the group's own name is dropped, so "Team: a@x, b@x;" reads as "<a@x>, <b@x>".
std::string AddressList(InternetAddressList* list) {
  if (list == nullptr) return "";
  std::vector<std::string> out;
  // A std::function, because the lambda has to call itself by name for groups inside groups.
  std::function<void(InternetAddressList*)> walk = [&](InternetAddressList* l) {
    int n = internet_address_list_length(l);
    for (int i = 0; i < n; ++i) {
      InternetAddress* a = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_GROUP(a)) {
        walk(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
        continue;
      }
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      const char* name = internet_address_get_name(a);
      if (addr == nullptr || *addr == '\0') continue;
      out.push_back(Mailbox(name == nullptr ? "" : name, addr, false));
    }
  };
  walk(list);
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i > 0 ? ", " : "") + out[i];
  return joined;
}

// The decoded content of a leaf part: converted to UTF-8 for text.
Result<std::string> Content(GMimePart* part, bool text) {
  // Bytes run from the part's content, which undoes the transfer encoding, through the filter
  // stream, which converts the character set when one was added, into the memory stream.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // A part without content is an empty text, not a failure.
  if (content == nullptr) return std::string();
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  Ref<GMimeStream> filtered(g_mime_stream_filter_new(mem.get()));
  if (text) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    // Without a declared character set no filter is added and the bytes pass through unchanged.
    if (charset != nullptr && *charset != '\0') {
      GMimeFilter* conv = g_mime_filter_charset_new(charset, "UTF-8");
      // This failure reaches Walk, which stops there, and the message ends up marked Broken.
      if (conv == nullptr) return Fail(Errorf("the character set {} is not known", base::Quote(charset)));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), conv);
      // The filter stream holds its own reference, so the one from creation is given back.
      g_object_unref(conv);
    }
  }
  // The flush must come before the byte array is read: the filter may still hold converted bytes
  // back.
  if (g_mime_data_wrapper_write_to_stream(content, filtered.get()) < 0 || g_mime_stream_flush(filtered.get()) < 0) {
    return Fail(Errorf("a part could not be decoded"));
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  constexpr size_t kPartLimit = size_t{10} * 1024 * 1024;
  // Applied to the decoded text: whatever lies beyond 10 MiB (10485760 bytes) is dropped without
  // an error.
  if (out.size() > kPartLimit) out.resize(kPartLimit);
  return out;
}

// Counts bytes by writing them into a stream that discards them, so a large attachment is never
// held in memory as a whole. A leaf part counts in decoded form; an embedded message counts as it
// is serialised. No content gives 0, and -1 means it could not be read.
int64_t DecodedSize(GMimeObject* obj) {
  Ref<GMimeStream> null(g_mime_stream_null_new());
  if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (content == nullptr) return 0;
    if (g_mime_data_wrapper_write_to_stream(content, null.get()) < 0) return -1;
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (inner != nullptr && g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, null.get()) < 0) return -1;
  }
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

// Lower case, since Walk compares types exactly; a part that has no type counts as text/plain, the
// MIME default.
std::string MediaType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (ct == nullptr) return "text/plain";
  return base::AsciiLower(Owned(g_mime_content_type_get_mime_type(ct)));
}

// Walks the parts depth first; false once a part could not be read.
bool Walk(GMimeObject* obj, Message& m) {
  // A container adds nothing itself. The first child that fails ends the whole walk, while
  // everything already stored in m stays.
  if (GMIME_IS_MULTIPART(obj)) {
    int n = g_mime_multipart_get_count(GMIME_MULTIPART(obj));
    for (int i = 0; i < n; ++i) {
      if (!Walk(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i), m)) return false;
    }
    return true;
  }
  std::string type = MediaType(obj);
  const char* disposition = g_mime_object_get_disposition(obj);
  bool inline_part = disposition != nullptr ? base::EqualFoldAscii(disposition, "inline") : type.starts_with("text/");
  // A disposition that is neither "inline" nor "attachment" is treated as if there were none, so
  // the type decides again.
  if (disposition != nullptr && !base::EqualFoldAscii(disposition, "inline") &&
      !base::EqualFoldAscii(disposition, "attachment")) {
    inline_part = type.starts_with("text/");
  }
  // An embedded message is not a GMimePart, so even an inline one goes on to the attachments
  // below.
  if (inline_part && GMIME_IS_PART(obj)) {
    // Decoding happens before the type is looked at, so an unknown character set ends the walk
    // even for a text that would not be stored.
    auto content = Content(GMIME_PART(obj), type.starts_with("text/"));
    if (!content) return false;
    // The first non-empty part of each type wins. A later text/plain, or another inline type such
    // as text/calendar, matches neither branch and does not become an attachment either.
    if (type == "text/plain" && m.Plain.empty())
      m.Plain = std::move(*content);
    else if (type == "text/html" && m.HTML.empty())
      m.HTML = std::move(*content);
    return true;
  }
  Part p{.Type = type};
  if (GMIME_IS_PART(obj)) {
    const char* name = g_mime_part_get_filename(GMIME_PART(obj));
    if (name != nullptr) p.Name = name;
  } else {
    // For objects that are not leaf parts the name is looked up by hand: the disposition's
    // filename first, then the content type's name.
    const char* name = g_mime_object_get_content_disposition_parameter(obj, "filename");
    if (name == nullptr) name = g_mime_object_get_content_type_parameter(obj, "name");
    if (name != nullptr) p.Name = name;
  }
  p.Size = DecodedSize(obj);
  // A part whose size cannot be found is left out of the list and ends the walk.
  if (p.Size < 0) return false;
  m.Attachments.push_back(std::move(p));
  return true;
}

// The returned message is a reference the caller must release; both callers put it into a Ref at
// once.
Result<GMimeMessage*> MimeParse(std::string_view raw) {
  Init();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GMimeMessage* msg = g_mime_parser_construct_message(parser.get(), nullptr);
  if (msg == nullptr) return Fail(Errorf("it is not a mail message"));
  return msg;
}

// Shared by Read and ReadHeader. A missing header leaves its field empty, and References keep the
// order of the header.
void Headers(GMimeMessage* msg, Message& m) {
  const char* id = g_mime_message_get_message_id(msg);
  if (id != nullptr) m.MessageID = id;
  const char* refs = g_mime_object_get_header(GMIME_OBJECT(msg), "References");
  if (refs != nullptr) {
    GMimeReferences* list = g_mime_references_parse(nullptr, refs);
    if (list != nullptr) {
      int n = g_mime_references_length(list);
      // The ids belong to the list, so they are copied before it is freed.
      for (int i = 0; i < n; ++i) m.References.emplace_back(g_mime_references_get_message_id(list, i));
      g_mime_references_free(list);
    }
  }
}

}  // namespace

// Fails only when the input does not parse as a message. A part that cannot be read is no error
// here: the result comes back with Broken set and with what was gathered before that part, so
// callers need to check the flag.
Result<Message> Read(std::string_view raw) {
  auto parsed = MimeParse(raw);
  if (!parsed) return Fail(parsed.error());
  Ref<GMimeMessage> msg(*parsed);
  Message m;
  m.Date = FormatDate(g_mime_message_get_date(msg.get()));
  m.From = AddressList(g_mime_message_get_from(msg.get()));
  m.To = AddressList(g_mime_message_get_to(msg.get()));
  m.Cc = AddressList(g_mime_message_get_cc(msg.get()));
  const char* subject = g_mime_message_get_subject(msg.get());
  if (subject != nullptr) m.Subject = subject;
  Headers(msg.get(), m);
  GMimeObject* body = g_mime_message_get_mime_part(msg.get());
  // Without a body there is nothing to walk and Broken stays false.
  if (body != nullptr) m.Broken = !Walk(body, m);
  return m;
}

// Parses the input just as Read does but skips the walk, so no part is decoded and Broken stays
// false whatever the body holds.
Result<Message> ReadHeader(std::string_view raw) {
  auto parsed = MimeParse(raw);
  if (!parsed) return Fail(parsed.error());
  Ref<GMimeMessage> msg(*parsed);
  Message m;
  Headers(msg.get(), m);
  return m;
}

// GMime wants a NUL-terminated string and a string_view need not be one, hence the copy; the same
// goes for the calls below.
std::string DecodeText(std::string_view raw) {
  Init();
  return Owned(g_mime_utils_header_decode_text(nullptr, std::string(raw).c_str()));
}

std::string DecodePhrase(std::string_view raw) {
  Init();
  return Owned(g_mime_utils_header_decode_phrase(nullptr, std::string(raw).c_str()));
}

std::string DateRFC3339(std::string_view raw) {
  Init();
  // Blank input is answered before GMime sees it.
  if (base::TrimSpace(raw).empty()) return "";
  GDateTime* dt = g_mime_utils_header_decode_date(std::string(raw).c_str());
  if (dt == nullptr) return "";
  std::string out = FormatDate(dt);
  g_date_time_unref(dt);
  return out;
}

// The bare flag matters only when the name is empty; with a name the address stands in angle
// brackets either way.
std::string Mailbox(std::string_view name, std::string_view address, bool bare) {
  if (name.empty()) return bare ? std::string(address) : "<" + std::string(address) + ">";
  std::string phrase;
  // Bytes from 0x80 up fail this test whether char is signed or not, so any UTF-8 name beyond
  // ASCII goes to the encoder, as does one with control characters.
  bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (printable) {
    phrase = "\"";
    for (char c : name) {
      // Quotes and backslashes would end or alter the quoted string, so each gets a backslash: Ada
      // "A" becomes "Ada \"A\"".
      if (c == '"' || c == '\\') phrase.push_back('\\');
      phrase.push_back(c);
    }
    phrase.push_back('"');
  } else {
    Init();
    // Each word on its own: the phrase encoder may leave plain words plain.
    std::string words = Owned(g_mime_utils_header_encode_text(nullptr, std::string(name).c_str(), "utf-8"));
    phrase = words;
  }
  return phrase + " <" + std::string(address) + ">";
}

// ---- Writing ----------------------------------------------------------------

Result<Address> ParseAddress(std::string_view text) {
  Init();
  InternetAddressList* list = internet_address_list_parse(nullptr, std::string(text).c_str());
  if (list == nullptr) return Fail(Errorf("not an address"));
  // Takes over the list, so each return below frees it; a and its strings belong to the list and
  // are copied out before then.
  Ref<InternetAddressList> hold(list);
  if (internet_address_list_length(list) != 1) return Fail(Errorf("not one address"));
  InternetAddress* a = internet_address_list_get_address(list, 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return Fail(Errorf("a group"));
  std::string addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  size_t at = addr.find('@');
  // GMime's parser accepts more than is wanted here, so something must stand on both sides of the
  // at sign: "@x.test" has it at 0, and in "ada@" it is at 3 with a size of 4. Blanks, brackets,
  // separators and quotes are refused anywhere in the address.
  if (at == std::string::npos || at == 0 || at + 1 == addr.size() ||
      addr.find_first_of(" \t\r\n<>,;\"") != std::string::npos) {
    return Fail(Errorf("not an address"));
  }
  const char* name = internet_address_get_name(a);
  return Address{.Name = name == nullptr ? "" : name, .Addr = addr};
}

namespace {

// Treats CR LF and a lone CR alike, so "a\r\nb\rc" becomes "a\nb\nc".
std::string Lines(std::string_view text) {
  // Line breaks as LF here; the writer sends every one as CR LF.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back('\n');
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// A header value as RFC 2047 words in UTF-8 with the Q encoding, each word
// at most 75 characters, folded between words.
std::string QWords(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // The line break and space only fold the header. Decoders drop white space between
    // neighbouring encoded words, so the text is unchanged.
    if (!out.empty()) out += "\n ";
    out += "=?utf-8?q?" + word + "?=";
    word.clear();
  };
  // The frame takes 10 + 2 characters, which leaves 63 for the encoded text.
  constexpr size_t kRoom = 75 - 12;  // the word's own "=?utf-8?q?" and "?="
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 character. Its bytes are encoded as one piece,
    // so a character never straddles two words.
    if (c >= 0xf0) {
      len = 4;
    } else if (c >= 0xe0) {
      len = 3;
    } else if (c >= 0xc0) {
      len = 2;
    }
    // A character cut off at the end of the text must not be read past it.
    len = std::min(len, text.size() - i);
    std::string piece;
    for (size_t k = 0; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      // In the Q encoding "_" stands for a space; a real underscore therefore falls through to the
      // hex form, "=5F", as "=" and "?" do.
      if (b == ' ') {
        piece += '_';
      } else if (std::isalnum(b) != 0 || b == '!' || b == '*' || b == '+' || b == '-' || b == '/') {
        piece += static_cast<char>(b);
      } else {
        piece += fmt::format("={:02X}", b);
      }
    }
    // A piece has at most 12 characters (four bytes as "=XX"), so it fits an empty word. With 58
    // characters in the word, "ü" as "=C3=BC" would make 64, so the word is closed first.
    if (word.size() + piece.size() > kRoom) flush();
    word += piece;
    i += len;
  }
  flush();
  return out;
}

// Writes a header value exactly as given.
void SetRaw(GMimeObject* obj, const char* name, const std::string& value) {
  // The raw value can only be set on an existing header, so an empty one is created first.
  g_mime_object_set_header(obj, name, "", nullptr);
  GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(obj), name);
  // Raw means GMime neither encodes nor folds it, so the value must already be fit for a header;
  // the space after the colon and the final line break are part of it.
  if (h != nullptr) g_mime_header_set_raw_value(h, (" " + value + "\n").c_str());
}

// The caller gets the reference and must release it after adding the part to a container. The
// inline mark is for texts that sit among other parts; a lone body goes without a disposition.
GMimeObject* TextPart(const char* subtype, std::string_view text, bool inline_part) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  g_mime_text_part_set_text(part, Lines(text).c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  if (inline_part) g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_INLINE);
  return GMIME_OBJECT(part);
}

struct Built {
  Ref<GMimeMessage> Msg;
  std::vector<filestore::File> Held;  // the opened files, closed after writing
};

// Fills b with the whole message but reads no file content yet. On failure b may be half built;
// its destructor releases the message and the files opened so far.
Result<void> Build(const Outgoing& m, Built& b) {
  Init();
  GMimeMessage* msg = g_mime_message_new(TRUE);
  // Handed over at once, so every return below frees it.
  b.Msg.reset(msg);
  GMimeObject* obj = GMIME_OBJECT(msg);

  GDateTime* date = g_date_time_new_from_unix_local(
      std::chrono::duration_cast<std::chrono::seconds>(m.Date.time_since_epoch()).count());
  g_mime_message_set_date(msg, date);
  g_date_time_unref(date);
  SetRaw(obj, "From", "<" + m.From + ">");
  // This list belongs to the message and is not released here; each mailbox added is, because the
  // list keeps its own reference.
  InternetAddressList* to = g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_TO);
  for (const auto& a : m.To) {
    InternetAddress* mb = internet_address_mailbox_new(a.Name.c_str(), a.Addr.c_str());
    internet_address_list_add(to, mb);
    g_object_unref(mb);
  }
  InternetAddressList* cc = g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_CC);
  for (const auto& a : m.Cc) {
    InternetAddress* mb = internet_address_mailbox_new(a.Name.c_str(), a.Addr.c_str());
    internet_address_list_add(cc, mb);
    g_object_unref(mb);
  }
  // An empty subject counts as ASCII. Anything outside printable ASCII is encoded by QWords and
  // set raw, so that GMime does not encode it again.
  bool ascii = std::all_of(m.Subject.begin(), m.Subject.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (ascii) {
    g_mime_message_set_subject(msg, m.Subject.c_str(), "utf-8");
  } else {
    SetRaw(obj, "Subject", QWords(m.Subject));
  }
  // References go out only with a reply. The message replied to is appended last, so {a@x, b@x}
  // with InReplyTo c@x gives "<a@x> <b@x> <c@x>"; the caller's list should not already contain it.
  if (!m.InReplyTo.empty()) {
    g_mime_object_set_header(obj, "In-Reply-To", ("<" + m.InReplyTo + ">").c_str(), nullptr);
    std::string refs;
    for (const auto& r : m.References) refs += "<" + r + "> ";
    refs += "<" + m.InReplyTo + ">";
    g_mime_object_set_header(obj, "References", refs.c_str(), nullptr);
  }
  g_mime_message_set_message_id(msg, m.MessageID.c_str());

  bool multipart = !m.HTML.empty() || !m.Files.empty();
  GMimeObject* text = nullptr;
  if (m.HTML.empty()) {
    text = TextPart("plain", m.Text, multipart);
  } else {
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    GMimeObject* plain = TextPart("plain", m.Text, true);
    GMimeObject* html = TextPart("html", m.HTML, true);
    // Order matters: in multipart/alternative the later part is the preferred one, so HTML follows
    // plain text.
    g_mime_multipart_add(alt, plain);
    g_mime_multipart_add(alt, html);
    g_object_unref(plain);
    g_object_unref(html);
    text = GMIME_OBJECT(alt);
  }
  // Without files the text, or the alternative pair, is the body itself and needs no outer
  // container.
  if (m.Files.empty()) {
    g_mime_message_set_mime_part(msg, text);
    g_object_unref(text);
    return {};
  }
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));
  g_mime_multipart_add(mixed, text);
  g_object_unref(text);
  g_object_unref(mixed);  // the message holds it
  for (const auto& f : m.Files) {
    auto opened = f.Open ? f.Open() : base::Result<filestore::File>(Fail(Errorf("it has no content")));
    if (!opened) return Fail(Errorf("the file {} could not be read: {}", f.Name, opened.error()));
    std::string type = f.MediaType;
    size_t slash = type.find('/');
    // Needs something on both sides of the slash: "", "pdf", "/pdf" and "text/" all fall back. The
    // slash is searched again afterwards, as the string may have changed.
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) type = "application/octet-stream";
    slash = type.find('/');
    GMimePart* part = g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str());
    GMimeContentDisposition* disp = g_mime_content_disposition_new();
    g_mime_content_disposition_set_disposition(disp, GMIME_DISPOSITION_ATTACHMENT);
    g_mime_content_disposition_set_parameter(disp, "filename", f.Name.c_str());
    g_mime_object_set_content_disposition(GMIME_OBJECT(part), disp);
    g_object_unref(disp);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    // The stream closes the descriptor it is given, so it gets a duplicate while the opened File
    // keeps its own.
    int fd = dup(opened->Fd());
    // Kept until the message is written, because the content is read only then.
    b.Held.push_back(std::move(*opened));
    if (fd < 0) {
      // The part is not in the container yet, so nothing else would release it.
      g_object_unref(part);
      return Fail(Errorf("the file {} could not be read: {}", f.Name, Errorf("it could not be opened twice")));
    }
    Ref<GMimeStream> stream(g_mime_stream_fs_new(fd));
    // The stored bytes are declared as not encoded; the base64 set on the part is applied while
    // writing.
    Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    g_mime_multipart_add(mixed, GMIME_OBJECT(part));
    g_object_unref(part);
  }
  return {};
}

Result<void> WriteTo(const Outgoing& m, GMimeStream* out) {
  Built b;
  // Build's errors already name the file and pass through as they are; only failures from the
  // writing below get the message prefix.
  if (auto r = Build(m, b); !r) return r;
  GMimeFormatOptions* opts = g_mime_format_options_new();
  // Turns the LF breaks that Lines left into CR LF.
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_DOS);
  ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(b.Msg.get()), opts, out);
  g_mime_format_options_free(opts);
  // The flush belongs to the check, since bytes still buffered could fail there.
  if (n < 0 || g_mime_stream_flush(out) < 0) {
    return Fail(Errorf("could not write the message: {}", Errorf("a part could not be written")));
  }
  // Only read from: letting them go says nothing about the message.
  b.Held.clear();
  return {};
}

}  // namespace

Result<std::string> Write(const Outgoing& m) {
  Init();
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  if (auto r = WriteTo(m, mem.get()); !r) return Fail(r.error());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Takes the same path as Write, so it opens, reads and encodes every file; calling both does that
// work twice, and each file's Open must work more than once.
Result<int64_t> Measure(const Outgoing& m) {
  Init();
  Ref<GMimeStream> null(g_mime_stream_null_new());
  if (auto r = WriteTo(m, null.get()); !r) return Fail(r.error());
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

}  // namespace kuv::mail::mime
