// The Office Open XML packages as the readers see them: a ZIP archive whose
// parts are read as XML token streams under one unpacking budget
// (package-private).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "filetext/filetext.h"
#include "filetext/keeper.h"
#include "ziparchive/ziparchive.h"

namespace kuv::filetext {

// The most one package may unpack, across all its parts.
inline constexpr uint64_t kUnpackLimit = 1073741824;

// What one package's markup may ask of the reader, so that a small file
// cannot make it hold much more than the text it gives. Past any of these
// the file is damaged: no Office program writes such a part.
// Elements open at once; real parts stay within a few dozen.
inline constexpr size_t kDepthLimit = 256;
// Elements across all the parts read; a sheet of a million rows by a dozen
// columns holds about 25 million, and reading stops at the text ceiling
// well before a real file would pass this.
inline constexpr uint64_t kElementLimit = 1ull << 25;
// Memory of the XML parser for one part: its buffer (so also the largest
// single tag or comment), the open elements and the names it has seen.
inline constexpr size_t kParserMemory = 32u << 20;
// Entries of a table the readers keep whole (sheets, slides,
// relationships, number and cell formats); Office's own limits are lower.
inline constexpr size_t kTableLimit = 65536;

// One element's name split at its namespace.
struct Name {
  std::string_view Space;  // the namespace, empty when none
  std::string_view Local;
};

struct XmlHandlers {
  std::function<base::Result<void>(Name, const char** attributes)> Start;
  std::function<base::Result<void>(Name)> End;
  std::function<base::Result<void>(std::string_view)> Chars;
};

Name Split(const char* expanded);

class Package {
 public:
  // kind: "a Word document", "a PowerPoint presentation", "an Excel workbook".
  static base::Result<Package> Open(std::string_view bytes, std::string kind);

  bool Has(std::string_view part) const { return zip_.Find(part).has_value(); }
  // Streams the part through the handlers. A missing part is "it is not
  // <kind>"; a part that cannot be read or is not well-formed is "the file
  // is damaged"; a package unpacking past kUnpackLimit is refused; a
  // handler's error (ErrFull among them) passes through.
  base::Result<void> Parse(std::string_view part, const XmlHandlers& handlers);
  // The Id -> Target map of a relationships part.
  base::Result<std::map<std::string, std::string>> Relationships(std::string_view part);
  const ziparchive::Archive& Zip() const { return zip_; }
  const std::string& Kind() const { return kind_; }

 private:
  Package(ziparchive::Archive zip, std::string kind) : zip_(std::move(zip)), kind_(std::move(kind)) {}
  ziparchive::Archive zip_;
  std::string kind_;
  ziparchive::Budget budget_{kUnpackLimit};
  uint64_t elements_ = 0;  // elements read so far, across the parts
};

base::Error NotA(const std::string& kind);
base::Error Damaged();
base::Error TooLarge();

// A relationship target as a part name: "/x" from the package's top, any
// other relative to `folder`. Nothing when it would leave the package.
std::optional<std::string> PartOf(std::string_view folder, std::string_view target);

// The value of the attribute with that local name (any namespace when
// `spaced` is false, only a namespaced one when true); the last one wins.
std::optional<std::string_view> Attribute(const char** attributes, std::string_view local, bool spaced = false);

}  // namespace kuv::filetext
