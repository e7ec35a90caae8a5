// Cutting a text file of a package into sections: Markdown at its ATX
// headings outside fenced code, then every block at blank lines outside
// fences once it has gathered about 8000 bytes.
#include <optional>

#include "base/text.h"
#include "crypto/digest.h"
#include "skillpkg/frontmatter.h"
#include "skillpkg/skillpkg.h"

namespace kuv::skillpkg {

namespace {

// Cuts a file's text into sections that carry their heading, line range and digest. Sections sends
// Markdown through Headings, which collects one block per heading, and treats other text as a
// single block named after the file; Split then turns each block into one or more sections. Both
// passes follow code fences on their own, so that neither a heading nor a cut is found inside one.
// Blocks hold views into the file's text, which must stay in place until the sections have copied
// it.
constexpr size_t kPiece = 8000;
constexpr size_t kSectionsMaxTitle = 500;
constexpr size_t kMaxTrail = 1500;
constexpr int kIndented = 4;

struct Fence {
  char Char = 0;
  size_t Length = 0;
};

// How far a line is indented (a tab among the leading blanks counts as 4),
// and the line from its first character that is not a blank.
struct Indent {
  int Columns = 0;
  std::string_view Rest;
};

Indent IndentOf(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t i = 0;
  bool tab = false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
    if (line[i] == '\t') {
      tab = true;
      break;
    }
    ++i;
  }
  // Rest begins at the tab here, but callers look at Rest only when the indent is below 4.
  if (tab) return {kIndented, line.substr(i)};
  return {static_cast<int>(i), line.substr(i)};
}

// Needs at least three equal characters. A backtick fence may have no further backtick on its
// line, so ```x``` is inline code and opens nothing.
std::optional<Fence> SectionsOpens(std::string_view rest) {
  for (char c : {'`', '~'}) {
    size_t run = 0;
    while (run < rest.size() && rest[run] == c) ++run;
    if (run < 3) continue;
    if (c == '`' && rest.find('`', run) != std::string_view::npos) continue;
    return Fence{c, run};
  }
  return std::nullopt;
}

// The line must hold nothing but the fence's own character, at least as many times as the opener:
// ```` closes ```, but ``` does not close ````.
bool Closes(std::string_view rest, const Fence& fence) {
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest.size() >= fence.Length && rest.find_first_not_of(fence.Char) == std::string_view::npos;
}

struct Heading {
  int Level = 0;
  std::string Title;
};

std::optional<Heading> Atx(std::string_view rest) {
  size_t level = 0;
  while (level < rest.size() && rest[level] == '#') ++level;
  if (level == 0 || level > 6) return std::nullopt;
  // A blank or the end of the line must follow the marks, so #tag is ordinary text and a lone # is
  // a heading with an empty title.
  if (level < rest.size() && rest[level] != ' ' && rest[level] != '\t') return std::nullopt;
  std::string_view title = base::TrimSpace(rest.substr(level));
  while (!title.empty() && title.back() == '#') title.remove_suffix(1);
  title = base::TrimSpace(title);
  if (title.size() > kSectionsMaxTitle) title = base::TrimSpace(CutAt(title, kSectionsMaxTitle));
  return Heading{static_cast<int>(level), std::string(title)};
}

std::string Trail(const std::vector<Heading>& open) {
  std::string path;
  for (const auto& h : open) {
    if (!path.empty()) path += " > ";
    path += h.Title;
  }
  if (path.size() > kMaxTrail) return std::string(base::TrimSpace(CutAt(path, kMaxTrail)));
  return path;
}

std::string Join(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The lines of a text: a final line break ends the last line, it does not
// start another.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // For "a\n" the start ends up equal to the size and nothing is added, giving one line where
  // MarkdownLines gives two. Line numbers thus match what an editor shows.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Start is the line number in the file, counted from 1, of the first entry in Lines.
struct Block {
  std::string Heading;
  std::string Path;
  int64_t Start = 1;
  std::vector<std::string_view> Lines;
};

bool Used(const Block& b) { return !b.Heading.empty() || !base::TrimSpace(Join(b.Lines, 0, b.Lines.size())).empty(); }

// Takes the lines from `from` up to but not including `to`, while LineEnd is inclusive: three
// lines starting at 10 give 10 to 12.
model::PackageSection SectionOf(const Block& b, size_t from, size_t to, int64_t start) {
  model::PackageSection s;
  s.Heading = b.Heading;
  s.Path = b.Path;
  s.Body = Join(b.Lines, from, to);
  s.LineStart = start;
  s.LineEnd = start + static_cast<int64_t>(to - from) - 1;
  s.SHA256 = crypto::Sha256Hex(s.Body);
  return s;
}

void Split(const Block& b, std::vector<model::PackageSection>& out) {
  size_t whole = 0;
  for (const auto& l : b.Lines) whole += l.size() + 1;
  // Each line was counted with a line break, but the last has none when joined: "ab" and "c" make
  // 3 + 2 - 1 = 4 bytes.
  if (!b.Lines.empty()) --whole;
  if (whole <= kPiece) {
    out.push_back(SectionOf(b, 0, b.Lines.size(), b.Start));
    return;
  }
  size_t from = 0;
  size_t bytes = 0;
  std::optional<Fence> fence;
  for (size_t i = 0; i < b.Lines.size(); ++i) {
    const Indent in = IndentOf(b.Lines[i]);
    if (in.Columns < kIndented) {
      if (!fence) {
        fence = SectionsOpens(in.Rest);
      } else if (Closes(in.Rest, *fence)) {
        fence.reset();
      }
    }
    const bool blank = base::TrimSpace(b.Lines[i]).empty();
    // A cut needs a blank line outside a fence after at least 8000 bytes, so a long paragraph or
    // code block makes a piece larger than that. With 80 lines of 99 bytes, 80 * 100 = 8000 is
    // reached and a blank line next ends the piece.
    if (fence || bytes < kPiece || !blank || i == from) {
      bytes += b.Lines[i].size() + 1;
      continue;
    }
    out.push_back(SectionOf(b, from, i, b.Start + static_cast<int64_t>(from)));
    // The blank line belongs to neither piece, so their line ranges leave a gap of one.
    from = i + 1;
    bytes = 0;
  }
  // When the cut fell on the last line nothing remains, and no empty section is added.
  if (from < b.Lines.size()) out.push_back(SectionOf(b, from, b.Lines.size(), b.Start + static_cast<int64_t>(from)));
}

std::vector<model::PackageSection> Headings(const std::vector<std::string_view>& lines) {
  std::vector<Block> kept;
  Block open;
  std::optional<Fence> fence;
  std::vector<Heading> trail;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Indent in = IndentOf(lines[i]);
    const bool shallow = in.Columns < kIndented;
    if (fence) {
      // A fence that is never closed runs to the end, and lines such as "# note" within it stay
      // plain text.
      if (shallow && Closes(in.Rest, *fence)) fence.reset();
      open.Lines.push_back(lines[i]);
      continue;
    }
    if (shallow) {
      if (auto f = SectionsOpens(in.Rest)) {
        fence = f;
        open.Lines.push_back(lines[i]);
        continue;
      }
      if (auto h = Atx(in.Rest)) {
        // Drops an opening block that is only blank lines; a block with a title is kept even
        // without text below it.
        if (Used(open)) kept.push_back(std::move(open));
        while (!trail.empty() && trail.back().Level >= h->Level) trail.pop_back();
        // Headings of the same or a deeper level were removed first, so the trail holds only
        // parents: after A (1), B (2) and C (3), a level 2 heading D gives "A > D".
        trail.push_back(*h);
        open = Block{h->Title, Trail(trail), static_cast<int64_t>(i) + 1, {lines[i]}};
        continue;
      }
    }
    open.Lines.push_back(lines[i]);
  }
  if (Used(open)) kept.push_back(std::move(open));
  std::vector<model::PackageSection> out;
  for (const auto& b : kept) Split(b, out);
  return out;
}

bool Markdown(std::string_view path) {
  const std::string lower = base::AsciiLower(path);
  return lower.ends_with(".md") || lower.ends_with(".markdown");
}

}  // namespace

std::vector<model::PackageSection> Sections(const model::PackageFile& file) {
  // Binary and empty files have no sections.
  if (!file.Bytes.empty() || file.Text.empty()) return {};
  const auto lines = LinesOf(file.Text);
  if (Markdown(file.Path)) return Headings(lines);
  std::vector<model::PackageSection> out;
  Split(Block{file.Path, file.Path, 1, lines}, out);
  return out;
}

}  // namespace kuv::skillpkg
