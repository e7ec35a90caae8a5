// Excel workbooks: every sheet in workbook order as CSV, cells shown as the
// workbook formats them for the common number and date formats.
#include <cmath>
#include <vector>

#include "base/text.h"
#include "filetext/package.h"

namespace kuv::filetext {

namespace {

// Rel is the relationship id that ties this entry to a worksheet part. It can be resolved only
// once the workbook's relationships are read, so it is kept as text until then.
struct Sheet {
  std::string Name;
  bool Hidden = false;
  std::string Rel;
};

// How a cell's number is shown.
enum class Look { kGeneral, kFixed, kPercent, kDate };
// The defaults mean "show the number as stored". Decimals counts for kFixed and kPercent,
// Thousands for kFixed alone.
struct Format {
  Look As = Look::kGeneral;
  int Decimals = 0;
  bool Thousands = false;
};

// Formats for ids that a workbook uses without declaring them: id 10 shows 0.25 as 25.00%, id 14
// shows a date. An id not listed here leaves the number as stored.
Format Builtin(int id) {
  switch (id) {
    case 1: return {Look::kFixed, 0, false};
    case 2: return {Look::kFixed, 2, false};
    case 3: return {Look::kFixed, 0, true};
    case 4: return {Look::kFixed, 2, true};
    case 9: return {Look::kPercent, 0, false};
    case 10: return {Look::kPercent, 2, false};
    default: break;
  }
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return {Look::kDate, 0, false};
  return {};
}

// A custom format code read for the cases shown here: dates, percentages
// and fixed decimals; anything else shows the number as stored.
Format Custom(std::string_view code) {
  std::string bare;
  bool quoted = false;
  // Only the first section, up to the first semicolon, is read; without one, find gives npos and
  // substr takes the whole code. Quoted literals are dropped so that a word such as "days" in
  // quotes does not pass for a date code.
  for (char c : code.substr(0, code.find(';'))) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c != '"') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string_view b = bare;
  // Dates are tested first because a time code can also hold digits: "hh:mm:ss.00" would otherwise
  // match the '0' test below and be shown as a fixed number.
  if (b.find('y') != b.npos || b.find('d') != b.npos || b.find("h:") != b.npos) return {Look::kDate, 0, false};
  const size_t point = b.find('.');
  int decimals = 0;
  if (point != b.npos) {
    // Only the unbroken run of zeros after the point counts: "0.00" gives 2, "0.0#" gives 1.
    for (size_t i = point + 1; i < b.size() && b[i] == '0'; ++i) ++decimals;
  }
  // Must come before the '0' test, which "0.00%" would also meet.
  if (b.find('%') != b.npos) return {Look::kPercent, decimals, false};
  // "#,##0.00" gives two decimals with thousands separators.
  if (b.find('0') != b.npos) return {Look::kFixed, decimals, b.find(',') != b.npos};
  return {};
}

// Works from the right, so an insertion never moves a position still to be used. "-1234567.50"
// becomes "-1234,567.50", then "-1,234,567.50"; begin skips the minus sign, so "-123" gets no
// comma after it.
std::string Grouped(std::string digits) {
  const size_t point = digits.find('.');
  size_t end = point == std::string::npos ? digits.size() : point;
  const size_t begin = !digits.empty() && digits[0] == '-' ? 1 : 0;
  while (end > begin + 3) {
    end -= 3;
    digits.insert(end, ",");
  }
  return digits;
}

// Shows a stored number by its format. Text that is not wholly one finite number comes back
// unchanged, so a style never alters or hides a value it does not fit.
std::string Formatted(const Format& f, const std::string& raw) {
  if (f.As == Look::kGeneral || raw.empty()) return raw;
  char* end = nullptr;
  const double v = std::strtod(raw.c_str(), &end);
  // end at the start means nothing was parsed; a character left at end means that something
  // follows the number.
  if (end == raw.c_str() || *end != '\0' || !std::isfinite(v)) return raw;
  switch (f.As) {
    case Look::kFixed: {
      std::string s = fmt::format("{:.{}f}", v, f.Decimals);
      return f.Thousands ? Grouped(s) : s;
    }
    case Look::kPercent: return fmt::format("{:.{}f}%", v * 100, f.Decimals);
    case Look::kDate: {
      // Days since 1899-12-30, the 1900 date system's day zero.
      const double whole = std::floor(v);
      const auto days = static_cast<long long>(whole) - 25569;  // to 1970-01-01
      // Moves day zero to 1 March of year 0, so that a leap day falls at the end of a counted
      // year. For 45000, days is 19431 and z is 738899.
      long long z = days + 719468;
      // An era is 400 years, or 146097 days. Division truncates toward zero, so negative z is
      // shifted first to round down. 738899 gives era 5 with 8414 days left in doe.
      const long long era = (z >= 0 ? z : z - 146096) / 146097;
      const long long doe = z - era * 146097;
      // The year within the era, with the leap days taken out before dividing by 365: 8414 gives
      // 23, and doy is then 14.
      const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      // Months count from March as 0, so mp 10 and 11 are January and February of the next
      // calendar year, hence the 1 added to y. Here mp is 0, which ends in 2023-03-15.
      const long long mp = (5 * doy + 2) / 153;
      const long long d = doy - (153 * mp + 2) / 5 + 1;
      const long long m = mp < 10 ? mp + 3 : mp - 9;
      const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
      std::string out = fmt::format("{:04}-{:02}-{:02}", y, m, d);
      const auto seconds = static_cast<long long>(std::llround((v - whole) * 86400));
      // A whole number shows the date alone; 45000.75 adds " 18:00", and seconds appear only when
      // they are not zero.
      if (seconds > 0 && seconds < 86400) {
        out += fmt::format(" {:02}:{:02}", seconds / 3600, seconds / 60 % 60);
        if (seconds % 60 != 0) out += fmt::format(":{:02}", seconds % 60);
      }
      return out;
    }
    default: return raw;
  }
}

// Column number (0-based) of a cell reference such as "BC12".
std::optional<size_t> Column(std::string_view ref) {
  // Letters are digits in base 26 running from 1 to 26: "BC12" gives 2, then 2 * 26 + 3 = 55, and
  // so column 54 counted from 0.
  size_t col = 0;
  size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    col = col * 26 + static_cast<size_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Checked at each letter, so a long run of letters cannot overflow col. It also bounds how far
    // SheetReader widens a row; "XFD" is exactly 16384 and passes.
    if (col > 16384) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return col - 1;
}

// Decides whether a CSV field must be quoted to read back unchanged. A lone \. is quoted because
// some database loaders take it as the end of the data.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != field.npos) return true;
  // The trimmed view points into field, so a different start means leading white space was
  // removed. Trailing white space alone does not call for quotes.
  const std::string_view trimmed = base::TrimSpace(field);
  return trimmed.empty() || trimmed.data() != field.data();  // begins with white space
}

std::string Record(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    if (!NeedsQuotes(cells[i])) {
      out += cells[i];
      continue;
    }
    out += '"';
    for (char c : cells[i]) {
      // A quote inside a quoted field is written twice, as CSV readers expect.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

// The shared strings in one buffer, so that a table of many short strings
// costs little more than their text.
class SharedStrings {
 public:
  // Called for each string item, even one without text, so that positions here match the indexes
  // that cells hold.
  void Open() { starts_.push_back(static_cast<uint32_t>(text_.size())); }
  void Append(std::string_view s) {
    // Text that comes before the first Open belongs to no string and is dropped.
    if (!starts_.empty()) text_ += s;
  }
  // A string ends where the next one starts, and the last ends with the buffer. An index out of
  // range gives an empty view. The view points into text_, so a later Append may invalidate it.
  std::string_view At(size_t i) const {
    if (i >= starts_.size()) return {};
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::string_view(text_).substr(starts_[i], end - starts_[i]);
  }

 private:
  std::string text_;
  std::vector<uint32_t> starts_;  // the text is bounded by the unpack limit, well below 4 GiB
};

// Turns one worksheet's XML events into CSV records: a cell's value is gathered between its start
// and end, placed by column, and the row is written when it ends. It holds references, so the
// keeper, strings and styles must outlive it.
class SheetReader {
 public:
  SheetReader(Keeper& keeper, const SharedStrings& strings, const std::vector<Format>& styles)
      : keeper_(keeper), strings_(strings), styles_(styles) {}

  // The handlers capture this, so the reader must stay alive and in place until the parse is over.
  XmlHandlers Handlers() {
    XmlHandlers h;
    h.Start = [this](Name n, const char** a) -> base::Result<void> {
      if (n.Local == "row") {
        auto r = Attribute(a, "r");
        // A row without a number follows the one before it.
        row_number_ = r ? std::strtoull(std::string(*r).c_str(), nullptr, 10) : row_number_ + 1;
        cells_.clear();
      } else if (n.Local == "c") {
        auto ref = Attribute(a, "r");
        // A cell without a reference goes right after the last column filled so far.
        auto col = ref ? Column(*ref) : std::optional<size_t>(cells_.size());
        if (!col) return base::Fail(Damaged());
        col_ = *col;
        type_ = std::string(Attribute(a, "t").value_or(""));
        style_ = std::strtoul(std::string(Attribute(a, "s").value_or("0")).c_str(), nullptr, 10);
        value_.clear();
        in_cell_ = true;
      } else if (in_cell_ && (n.Local == "v" || n.Local == "t")) {
        in_value_ = true;
      }
      return {};
    };
    h.Chars = [this](std::string_view s) -> base::Result<void> {
      // Appends, so that several runs or pieces of text join into one value.
      if (in_value_) value_ += s;
      return {};
    };
    h.End = [this](Name n) -> base::Result<void> {
      if (n.Local == "v" || n.Local == "t") in_value_ = false;
      if (n.Local == "c" && in_cell_) {
        in_cell_ = false;
        // Columns the sheet skips become empty fields, which keeps later cells in their place: B4
        // alone gives ",TRUE".
        if (cells_.size() <= col_) cells_.resize(col_ + 1);
        cells_[col_] = Value();
      }
      if (n.Local == "row") return EndRow();
      return {};
    };
    return h;
  }

 private:
  std::string Value() const {
    if (type_ == "s") return std::string(strings_.At(std::strtoul(value_.c_str(), nullptr, 10)));
    if (type_ == "b") return value_ == "1" ? "TRUE" : "FALSE";
    if (type_ == "inlineStr" || type_ == "str" || type_ == "e") return value_;
    // A style index past the table falls back to showing the number as stored.
    return Formatted(style_ < styles_.size() ? styles_[style_] : Format{}, value_);
  }

  base::Result<void> EndRow() {
    while (!cells_.empty() && cells_.back().empty()) cells_.pop_back();
    if (cells_.empty()) return {};
    // Restores skipped rows as blank lines: if row 3 is the first with content, two are written. A
    // row number that does not rise gives 0 instead of wrapping the unsigned subtraction.
    const uint64_t gap = row_number_ > written_ + 1 ? row_number_ - written_ - 1 : 0;
    // The limit keeps a huge row number from allocating a huge string, yet is still enough to take
    // the keeper past its ceiling.
    if (auto w = keeper_.Write(std::string(std::min<uint64_t>(gap, kCeiling + 1), '\n')); !w) return w;
    written_ = row_number_;
    return keeper_.Write(Record(cells_));
  }

  Keeper& keeper_;
  const SharedStrings& strings_;
  const std::vector<Format>& styles_;
  uint64_t row_number_ = 0;
  // The last row written. Empty rows do not move it, so they count towards the next gap.
  uint64_t written_ = 0;
  std::vector<std::string> cells_;
  size_t col_ = 0;
  std::string type_;
  size_t style_ = 0;
  std::string value_;
  bool in_cell_ = false;
  bool in_value_ = false;
};

}  // namespace

base::Result<void> ReadExcel(std::string_view bytes, Keeper& keeper) {
  auto pkg = Package::Open(bytes, "an Excel workbook");
  if (!pkg) return base::Fail(pkg.error());
  // Adds up the sizes the archive declares, to refuse an oversized workbook before any part is
  // parsed.
  uint64_t declared = 0;
  for (const auto& e : pkg->Zip().Entries()) {
    declared += e.Size;
    if (declared > kUnpackLimit) return base::Fail(TooLarge());
  }

  std::vector<Sheet> sheets;
  XmlHandlers wb;
  wb.Start = [&](Name n, const char** a) -> base::Result<void> {
    if (n.Local != "sheet") return {};
    Sheet s;
    s.Name = std::string(Attribute(a, "name").value_or(""));
    const std::string_view state = Attribute(a, "state").value_or("");
    s.Hidden = state == "hidden" || state == "veryHidden";
    s.Rel = std::string(Attribute(a, "id", true).value_or(""));
    if (sheets.size() == kTableLimit) return base::Fail(Damaged());
    sheets.push_back(std::move(s));
    return {};
  };
  if (auto r = pkg->Parse("xl/workbook.xml", wb); !r) return r;
  auto rels = pkg->Relationships("xl/_rels/workbook.xml.rels");
  if (!rels) return base::Fail(rels.error());
  if (sheets.empty()) return base::Fail(Refuse("it has no sheets"));

  // Read before the sheets, whose cells refer to these strings by index.
  SharedStrings strings;
  if (pkg->Has("xl/sharedStrings.xml")) {
    bool in_t = false;
    // Counts open rPh elements. Their text is a reading aid for the string beside it and would
    // otherwise be mixed into the cell's value.
    int phonetic = 0;
    XmlHandlers h;
    h.Start = [&](Name n, const char**) -> base::Result<void> {
      if (n.Local == "si") strings.Open();
      if (n.Local == "rPh") ++phonetic;
      if (n.Local == "t" && phonetic == 0) in_t = true;
      return {};
    };
    h.End = [&](Name n) -> base::Result<void> {
      if (n.Local == "rPh") --phonetic;
      if (n.Local == "t") in_t = false;
      return {};
    };
    h.Chars = [&](std::string_view s) -> base::Result<void> {
      if (in_t) strings.Append(s);
      return {};
    };
    if (auto r = pkg->Parse("xl/sharedStrings.xml", h); !r) return r;
  }

  std::vector<Format> styles;
  if (pkg->Has("xl/styles.xml")) {
    std::map<int, Format> custom;
    bool in_xfs = false;
    // Format ids in cellXfs order, which is what a cell's style index refers to. They are resolved
    // after the parse, when every custom format is known.
    std::vector<int> ids;
    XmlHandlers h;
    h.Start = [&](Name n, const char** a) -> base::Result<void> {
      if (n.Local == "numFmt") {
        const int id = std::atoi(std::string(Attribute(a, "numFmtId").value_or("0")).c_str());
        custom[id] = Custom(Attribute(a, "formatCode").value_or(""));
        if (custom.size() > kTableLimit) return base::Fail(Damaged());
      } else if (n.Local == "cellXfs") {
        // Only xf elements inside cellXfs count; those in other lists would shift the indexes.
        in_xfs = true;
      } else if (in_xfs && n.Local == "xf") {
        if (ids.size() == kTableLimit) return base::Fail(Damaged());
        ids.push_back(std::atoi(std::string(Attribute(a, "numFmtId").value_or("0")).c_str()));
      }
      return {};
    };
    h.End = [&](Name n) -> base::Result<void> {
      if (n.Local == "cellXfs") in_xfs = false;
      return {};
    };
    if (auto r = pkg->Parse("xl/styles.xml", h); !r) return r;
    for (int id : ids) {
      auto it = custom.find(id);
      // A format the workbook declares wins over the built-in one with the same id.
      styles.push_back(it != custom.end() ? it->second : Builtin(id));
    }
  }

  std::string names;
  for (size_t i = 0; i < sheets.size(); ++i) names += (i > 0 ? ", " : "") + sheets[i].Name;
  if (auto w = keeper.Write(fmt::format("Sheets: {}. Each follows as CSV.\n", names)); !w) return w;
  for (const Sheet& s : sheets) {
    const std::string heading = s.Hidden ? fmt::format("\nSheet {} (hidden):\n", base::Quote(s.Name))
                                         : fmt::format("\nSheet {}:\n", base::Quote(s.Name));
    if (auto w = keeper.Write(heading); !w) return w;
    auto target = rels->find(s.Rel);
    std::optional<std::string> part;
    if (target != rels->end()) part = PartOf("xl", target->second);
    // A sheet whose relationship or part cannot be found is reported as empty, so the other sheets
    // are still read.
    if (!part || !pkg->Has(*part)) {
      if (auto w = keeper.Write("(no cells)\n"); !w) return w;
      continue;
    }
    // A new reader for each sheet starts the row numbers again from zero.
    SheetReader reader(keeper, strings, styles);
    if (auto r = pkg->Parse(*part, reader.Handlers()); !r) return r;
  }
  return {};
}

}  // namespace kuv::filetext
