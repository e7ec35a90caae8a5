// Word documents and PowerPoint slides: the text of their `t` elements,
// paragraph by paragraph, with table rows joined by " | ", read as token
// streams so that neither a large part nor a crafted one is held whole.
#include <expat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.h"
#include "filetext/package.h"

namespace kuv::filetext {

namespace {

// Open compares these bytes with the start of the input before trying it as a ZIP archive, so a
// match gets its own explanation instead of the general "it is not" message.
constexpr std::string_view kCompound = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kMarkupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// What the Expat callbacks share while one part is parsed, reached through the parser's user data.
// The callbacks return nothing to Expat, so a handler's error waits in `failed` until XML_Parse
// returns and Package::Parse can pass it on.
struct Parse {
  const XmlHandlers* h;
  XML_Parser parser;
  // Points at the package's running total, so the element limit spans its parts, while `depth`
  // starts again at zero for each part.
  uint64_t* elements;
  size_t depth = 0;
  std::optional<base::Error> failed;

  // Keeps the first error and makes the stop final: XML_FALSE means the parser cannot be resumed,
  // and XML_Parse then reports an error status.
  void Stop(base::Result<void> r) {
    if (r || failed) return;
    failed = r.error();
    XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* p = static_cast<Parse*>(data);
  // Expat may still deliver some callbacks after a stop, such as the end of an empty element, so
  // the handlers must not run again once an error is held.
  if (p->failed) return;
  // Both counts rise before the handler runs: the 256th nested element is accepted, and a 257th
  // ends the parse as damaged.
  if (++p->depth > kDepthLimit || ++*p->elements > kElementLimit) return p->Stop(base::Fail(Damaged()));
  if (p->h->Start) p->Stop(p->h->Start(Split(name), attributes));
}

void OnEnd(void* data, const XML_Char* name) {
  auto* p = static_cast<Parse*>(data);
  if (p->failed) return;
  --p->depth;
  if (p->h->End) p->Stop(p->h->End(Split(name)));
}

void OnChars(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<Parse*>(data);
  if (p->failed) return;
  if (p->h->Chars) p->Stop(p->h->Chars(std::string_view(s, static_cast<size_t>(len))));
}

// The parser's allocations, counted against kParserMemory. Expat's memory
// functions take no argument of ours, so each block carries its account in
// a header, and the account of the parser being made on this thread is
// found through `opening`.
struct Account {
  size_t used = 0;
};
// Non-null only while a parser is being created or fed. An allocation at another time is refused,
// but freeing still works because it uses the account in the block's header.
thread_local Account* opening = nullptr;

// The alignment keeps the memory after the header fit for any ordinary type, as Expat expects from
// malloc.
struct alignas(std::max_align_t) Block {
  Account* account;
  size_t size;
};

// `used` never passes kParserMemory, so the subtraction cannot wrap. With 30 MiB used, a request
// for 2 MiB fits and one byte more does not.
bool Fits(const Account& a, size_t more) { return more <= kParserMemory - a.used; }

void* XmlMalloc(size_t n) {
  Account* a = opening;
  if (a == nullptr || !Fits(*a, n)) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + n));
  if (b == nullptr) return nullptr;
  *b = {a, n};
  a->used += n;
  // Expat gets the address just past the header; XmlFree and XmlRealloc step back one Block to
  // find it again.
  return b + 1;
}

void XmlFree(void* p) {
  if (p == nullptr) return;
  Block* b = static_cast<Block*>(p) - 1;
  b->account->used -= b->size;
  std::free(b);
}

void* XmlRealloc(void* p, size_t n) {
  if (p == nullptr) return XmlMalloc(n);
  Block* b = static_cast<Block*>(p) - 1;
  Account* a = b->account;
  const size_t old = b->size;
  // Only growth is checked. On either failure the old block and its account stay unchanged, so
  // Expat can still use and free that block.
  if (n > old && !Fits(*a, n - old)) return nullptr;
  auto* grown = static_cast<Block*>(std::realloc(b, sizeof(Block) + n));
  if (grown == nullptr) return nullptr;
  grown->size = n;
  a->used = a->used - old + n;
  return grown + 1;
}

const XML_Memory_Handling_Suite kCounted{XmlMalloc, XmlRealloc, XmlFree};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

// Splits at the last space, the separator given to the parser: "urn:x p" becomes Space "urn:x" and
// Local "p". Both views point into the argument and last no longer than it does.
Name Split(const char* expanded) {
  std::string_view s(expanded);
  const size_t sep = s.rfind(' ');
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

std::optional<std::string_view> Attribute(const char** attributes, std::string_view local, bool spaced) {
  std::optional<std::string_view> found;
  // Expat passes names and values alternately and ends the array with a null name, hence the step
  // of two.
  for (size_t i = 0; attributes[i] != nullptr; i += 2) {
    const Name n = Split(attributes[i]);
    if (n.Local == local && (!spaced || !n.Space.empty())) found = attributes[i + 1];
  }
  return found;
}

base::Error NotA(const std::string& kind) { return Refuse("it is not " + kind); }
base::Error Damaged() { return Refuse("the file is damaged"); }
base::Error TooLarge() { return Refuse("it unpacks to more than 1024 MB, which is more than can be read"); }

base::Result<Package> Package::Open(std::string_view bytes, std::string kind) {
  if (bytes.starts_with(kCompound)) {
    return base::Fail(Refuse(
        "it is protected with a password, or saved in the older format (.doc, .xls, .ppt), which cannot be read"));
  }
  auto zip = ziparchive::Archive::Open(bytes);
  if (!zip) return base::Fail(NotA(kind));
  return Package(std::move(*zip), std::move(kind));
}

base::Result<void> Package::Parse(std::string_view part, const XmlHandlers& handlers) {
  auto index = zip_.Find(part);
  if (!index) return base::Fail(NotA(kind_));
  // Declared before the parser so that it is destroyed after it: XML_ParserFree calls XmlFree,
  // which still writes to this account.
  Account account;
  opening = &account;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate_MM(nullptr, &kCounted, " "));
  opening = nullptr;
  if (!parser) return base::Fail("make an XML parser");
  // The qualification is needed because plain `Parse` names the member function here.
  filetext::Parse state{&handlers, parser.get(), &elements_};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnChars);
  auto feed = [&](std::string_view piece, bool last) -> base::Result<bool> {
    opening = &account;
    const XML_Status status = XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), last ? 1 : 0);
    opening = nullptr;
    if (status == XML_STATUS_OK) return true;
    // A stop requested by a handler also appears as a parser error, so the handler's own error
    // must be looked for before the part is called damaged.
    if (state.failed) return base::Fail(*state.failed);
    return base::Fail(Damaged());
  };
  auto read = zip_.Stream(*index, budget_, [&](std::string_view piece) { return feed(piece, false); });
  if (!read) {
    if (base::Is(read.error(), ziparchive::ErrOverBudget)) return base::Fail(TooLarge());
    // ErrFull must keep its identity so that the caller can tell a full keeper from a bad file;
    // errors not singled out here become "the file is damaged".
    if (UnreadableOf(read.error()) || base::Is(read.error(), ErrFull)) return base::Fail(read.error());
    return base::Fail(Damaged());
  }
  // The final empty piece tells Expat that the input is over. Without it, a part cut off inside an
  // open element would pass as complete.
  auto end = feed({}, true);
  if (!end) return base::Fail(end.error());
  return {};
}

base::Result<std::map<std::string, std::string>> Package::Relationships(std::string_view part) {
  std::map<std::string, std::string> rels;
  XmlHandlers h;
  h.Start = [&](Name n, const char** attributes) -> base::Result<void> {
    if (n.Local != "Relationship") return {};
    auto id = Attribute(attributes, "Id");
    auto target = Attribute(attributes, "Target");
    if (id && target) rels[std::string(*id)] = std::string(*target);
    // Checked after the insertion, so exactly kTableLimit entries are allowed. A repeated Id
    // replaces the earlier target and adds no entry.
    if (rels.size() > kTableLimit) return base::Fail(Damaged());
    return {};
  };
  auto parsed = Parse(part, h);
  if (!parsed) return base::Fail(parsed.error());
  return rels;
}

std::optional<std::string> PartOf(std::string_view folder, std::string_view target) {
  // With folder "ppt", the target "slides/slide1.xml" is joined as "ppt/slides/slide1.xml". A
  // target starting with "/" ignores the folder and loses that slash, since part names have none.
  std::string path = target.starts_with("/") ? ziparchive::CleanPath(target).substr(1)
                                             : ziparchive::CleanPath(std::string(folder) + "/" + std::string(target));
  if (!ziparchive::Contained(path)) return std::nullopt;
  return path;
}

namespace {

// The paragraph reader shared by Word and PowerPoint.
class Paragraphs {
 public:
  explicit Paragraphs(Keeper& keeper) : keeper_(keeper) {}

  // The handlers capture `this`, so the reader must stay alive and in place for the whole parse.
  XmlHandlers Handlers() {
    XmlHandlers h;
    h.Start = [this](Name n, const char**) { return Start(n); };
    h.End = [this](Name) { return End(); };
    h.Chars = [this](std::string_view s) -> base::Result<void> {
      // Only characters directly inside a `t` element count; whitespace between elements and text
      // under other names, such as field instructions, is left out.
      if (skip_ == 0 && !names_.empty() && names_.back() == "t") return Put(s);
      return {};
    };
    return h;
  }

 private:
  base::Result<void> Start(Name n) {
    const std::string parent = names_.empty() ? "" : names_.back();
    // Pushed even while skipping, because End pops one name for every element and compares the
    // depth to see where the skipping stops.
    names_.emplace_back(n.Local);
    if (skip_ > 0) return {};
    // A Fallback repeats the content of its alternative, and moveFrom holds text that also stands
    // at its new place, so reading them would give that text twice.
    if ((n.Local == "Fallback" && n.Space == kMarkupCompatibility) || n.Local == "moveFrom") {
      skip_ = names_.size();
      return {};
    }
    // The parent matters: a `tab` inside a run is a character, while one inside a paragraph's
    // `tabs` list only defines a tab stop.
    if ((n.Local == "tab" || n.Local == "ptab") && parent == "r") return Put("\t");
    if ((n.Local == "br" || n.Local == "cr") && (parent == "r" || parent == "p")) return Put("\n");
    if (n.Local == "noBreakHyphen") return Put("-");
    if (n.Local == "tr") rows_.emplace_back();
    if (n.Local == "tc") cells_.emplace_back();
    return {};
  }

  base::Result<void> End() {
    const std::string name = names_.back();
    base::Result<void> r;
    if (skip_ > 0) {
      if (skip_ == names_.size()) skip_ = 0;
    } else if (name == "p") {
      if (!cells_.empty()) {
        // Paragraphs within a cell are separated by a space, so that the row stays on one line;
        // the trailing one is trimmed when the cell ends.
        cells_.back() += ' ';
      } else {
        r = Emit("\n");
      }
    } else if (name == "tc") {
      if (!cells_.empty()) {
        std::string text(base::TrimSpace(cells_.back()));
        cells_.pop_back();
        if (!rows_.empty()) rows_.back().push_back(std::move(text));
      }
    } else if (name == "tr") {
      if (!rows_.empty()) {
        std::string joined;
        for (size_t i = 0; i < rows_.back().size(); ++i) {
          if (i > 0) joined += " | ";
          joined += rows_.back()[i];
        }
        rows_.pop_back();
        // The finished row goes through Put, not Emit: in a nested table the outer cell is still
        // open and receives the row's text, and only an outermost row reaches the keeper.
        r = Put(joined);
        if (r) r = Put("\n");
      }
    }
    names_.pop_back();
    return r;
  }

  base::Result<void> Put(std::string_view s) {
    if (!cells_.empty()) {
      cells_.back() += s;
      return {};
    }
    return Emit(s);
  }

  base::Result<void> Emit(std::string_view s) {
    if (s == "\n") {
      // A third line feed in a row is dropped, so a run of empty paragraphs leaves at most one
      // blank line.
      if (feeds_ >= 2) return {};
      ++feeds_;
    } else {
      feeds_ = 0;
    }
    return keeper_.Write(s);
  }

  Keeper& keeper_;
  std::vector<std::string> names_;
  size_t skip_ = 0;  // the depth of the element that started skipping
  // Rows and cells are stacks, one entry for each nesting level of tables; the last entry is the
  // innermost one open.
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> cells_;
  int feeds_ = 0;
};

}  // namespace

base::Result<void> ReadWord(std::string_view bytes, Keeper& keeper) {
  auto pkg = Package::Open(bytes, "a Word document");
  if (!pkg) return base::Fail(pkg.error());
  Paragraphs reader(keeper);
  return pkg->Parse("word/document.xml", reader.Handlers());
}

base::Result<void> ReadPowerPoint(std::string_view bytes, Keeper& keeper) {
  auto pkg = Package::Open(bytes, "a PowerPoint presentation");
  if (!pkg) return base::Fail(pkg.error());
  std::vector<std::string> ids;
  bool in_list = false;
  XmlHandlers h;
  h.Start = [&](Name n, const char** attributes) -> base::Result<void> {
    if (n.Local == "sldIdLst") in_list = true;
    if (in_list && n.Local == "sldId") {
      if (ids.size() == kTableLimit) return base::Fail(Damaged());
      // A slide entry carries both a plain `id` number and a namespaced relationship id. Passing
      // true selects the latter, which is the key into the relationships map.
      ids.emplace_back(Attribute(attributes, "id", true).value_or(""));
    }
    return {};
  };
  h.End = [&](Name n) -> base::Result<void> {
    if (n.Local == "sldIdLst") in_list = false;
    return {};
  };
  if (auto r = pkg->Parse("ppt/presentation.xml", h); !r) return r;
  auto rels = pkg->Relationships("ppt/_rels/presentation.xml.rels");
  if (!rels) return base::Fail(rels.error());
  // Slides are read and numbered in the order of the presentation's list, whatever their part
  // names say. Each gets a new Paragraphs, so no open table or line feed count carries over.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto target = rels->find(ids[i]);
    if (target == rels->end()) return base::Fail(Damaged());
    auto part = PartOf("ppt", target->second);
    if (!part) return base::Fail(Damaged());
    if (i > 0) {
      if (auto w = keeper.Write("\n"); !w) return w;
    }
    if (auto w = keeper.Write(fmt::format("Slide {}:\n", i + 1)); !w) return w;
    Paragraphs reader(keeper);
    if (auto r = pkg->Parse(*part, reader.Handlers()); !r) return r;
  }
  return {};
}

}  // namespace kuv::filetext
