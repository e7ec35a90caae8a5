// One file of a package, the frontmatter of SKILL.md, the rules for a
// skill's name and description, and the sealing every package passes
// through.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/text.h"
#include "crypto/digest.h"
#include "skillpkg/frontmatter.h"
#include "skillpkg/skillpkg.h"

namespace kuv::skillpkg {

namespace {

using base::Fail;

// Describes single files, reads and writes the YAML at the head of SKILL.md, and seals a package.
// Describe fills in what one file's path and content determine; Seal then works on the complete
// list, taking the name, description and title from SKILL.md, checking them, cutting the files
// into sections and computing the package's digest. The frontmatter helpers work on views into the
// caller's text, so that text must outlive the lines cut from it. Broken rules travel as errors
// made by Reject, whose payload RejectionOf looks for.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxDescription = 1024;
constexpr size_t kMaxTitle = 255;
constexpr std::string_view kTextFallback = "text/plain; charset=utf-8";
constexpr std::string_view kDataFallback = "application/octet-stream";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Also removes "\r", so files with Windows line ends have their --- lines recognized.
std::string_view TrimRight(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The platform's registry of media types, read once.
const std::map<std::string, std::string>& Registry() {
  // Filled on the first call and kept for the life of the process, so later changes to the file go
  // unseen. If the file cannot be opened the map stays empty and lookups simply find nothing.
  static const std::map<std::string, std::string> registry = [] {
    std::map<std::string, std::string> types;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // The first word is the type and the rest are extensions without a dot. emplace keeps an
      // earlier entry, so the first line naming an extension wins.
      words >> type;
      while (words >> ext) types.emplace("." + ext, type);
    }
    return types;
  }();
  return registry;
}

// Looks up the last extension in the built-in table, then in the system's registry, and otherwise
// falls back on whether the content is text. The table goes first so that its types do not vary
// with the machine.
std::string MimeOf(std::string_view path, bool text) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".md", "text/markdown; charset=utf-8"},
      {".markdown", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".py", "text/x-python"},
      {".sh", "application/x-sh"},
      {".bash", "application/x-sh"},
      {".js", "text/javascript; charset=utf-8"},
      {".ts", "text/typescript; charset=utf-8"},
      {".json", "application/json"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".toml", "application/toml"},
      {".csv", "text/csv; charset=utf-8"},
      {".sql", "application/sql"},
      {".rb", "text/x-ruby"},
      {".go", "text/x-go"},
      {".rs", "text/x-rust"},
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // Only the last element is searched, so the dot in v1.2/run is no extension; a.tar.gz is looked
  // up as .gz.
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = base::AsciiLower(last.substr(dot));
    if (auto it = table.find(ext); it != table.end()) return it->second;
    if (auto it = Registry().find(ext); it != Registry().end()) return it->second;
  }
  return std::string(text ? kTextFallback : kDataFallback);
}

// Only the first folder decides: scripts/a.py is a script, but docs/scripts/a.py and a file at the
// top other than SKILL.md are "other".
std::string Role(std::string_view path) {
  if (path == kSkillFile) return "skill";
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return "other";
  const std::string_view first = path.substr(0, slash);
  if (first == "scripts") return "script";
  if (first == "references") return "reference";
  if (first == "assets") return "asset";
  return "other";
}

struct Front {
  std::string Name;
  std::string Description;
  std::string Title;
};

// A missing key, a list or map, and a plain value such as 123 or true all give an empty string, so
// an unquoted "name: 123" is later reported as having no name, while a quoted "123" is accepted.
std::string TextOf(const YAML::Node& map, std::string_view key) {
  // Indexing through a const node does not add the key to the map when it is missing.
  const YAML::Node value = map[std::string(key)];
  if (!value || !value.IsScalar() || !IsText(value)) return "";
  return std::string(base::TrimSpace(value.Scalar()));
}

base::Result<Front> Frontmatter(std::string_view text) {
  const auto lines = MarkdownLines(text);
  if (!Opens(lines)) {
    return Fail(Reject(fmt::format("{} must begin with a --- line and its YAML frontmatter", kSkillFile)));
  }
  auto closing = Closing(lines);
  if (!closing) return Fail(Reject(fmt::format("the frontmatter in {} is never closed by a --- line", kSkillFile)));
  auto loaded = LoadFront(lines, *closing);
  if (!loaded) return Fail(loaded.error());
  const YAML::Node doc = *loaded;
  // Empty frontmatter loads as null and a bare word as a scalar, so both are refused here although
  // they parsed.
  if (!doc.IsMap()) return Fail(Reject(fmt::format("the frontmatter in {} is not valid YAML", kSkillFile)));
  Front f{TextOf(doc, "name"), TextOf(doc, "description"), ""};
  if (const YAML::Node meta = doc["metadata"]; meta && meta.IsMap()) f.Title = TextOf(meta, "title");
  return f;
}

// The empty case must come first, because front() and back() further down need at least one
// character. An empty folder skips the comparison with the directory.
base::Result<void> CheckName(std::string_view name, std::string_view folder) {
  const std::string q = base::Quote(name);
  if (name.empty()) return Fail(Reject(fmt::format("{} has no name in its frontmatter", kSkillFile)));
  // Counted in characters, since the name has not yet been found to be ASCII at this point.
  if (base::RuneCount(name) > kMaxName) {
    return Fail(Reject(fmt::format("a skill name may be up to {} characters, and {} is longer", kMaxName, q)));
  }
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
    return Fail(
        Reject(fmt::format("a skill name may only hold lowercase letters, numbers and hyphens, and {} does not", q)));
  }
  if (name.front() == '-' || name.back() == '-') {
    return Fail(Reject(fmt::format("a skill name may not start or end with a hyphen, and {} does", q)));
  }
  if (name.find("--") != std::string_view::npos) {
    return Fail(Reject(fmt::format("a skill name may not hold two hyphens in a row, and {} does", q)));
  }
  if (!folder.empty() && folder != name) {
    return Fail(Reject(fmt::format("the skill is named {} in {} and its directory is called {}; the two must match", q,
                                   kSkillFile, base::Quote(folder))));
  }
  return {};
}

base::Result<void> CheckDescription(std::string_view description) {
  if (description.empty()) {
    return Fail(Reject(fmt::format(
        "{} has no description in its frontmatter, and the description is how a skill is chosen", kSkillFile)));
  }
  if (base::RuneCount(description) > kMaxDescription) {
    return Fail(
        Reject(fmt::format("a skill description may be up to {} characters, and that one is longer", kMaxDescription)));
  }
  return {};
}

// Trimmed, and cut back to a whole character within 255 bytes.
std::string Clip(std::string_view title) {
  title = base::TrimSpace(title);
  // Trimmed a second time because the cut may fall just after a blank.
  return std::string(base::TrimSpace(CutAt(title, kMaxTitle)));
}

// The digest of the set of paths and contents, whatever their order.
std::string Fingerprint(const std::vector<model::PackageFile>& files) {
  std::vector<std::string> lines;
  lines.reserve(files.size());
  // The zero byte marks where the path ends and the digest begins. Sorting the lines afterwards
  // makes the result independent of the order in the archive.
  for (const auto& f : files) lines.push_back(f.Path + std::string(1, '\0') + f.SHA256 + "\n");
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l;
  return crypto::Sha256Hex(all);
}

}  // namespace

base::Error Reject(std::string reason) {
  // Copied first, because the reason itself is moved into the payload in the next statement.
  std::string message = reason;
  return base::Error::WithPayload(std::move(message), Rejection{std::move(reason)});
}

std::optional<Rejection> RejectionOf(const base::Error& err) { return base::As<Rejection>(err); }

std::vector<std::string_view> MarkdownLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The text after the last "\n" is a line even when empty: "a\n" gives "a" and "", and an
      // empty text gives one empty line. Joining the lines with "\n" therefore restores the text,
      // apart from the byte-order mark.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Steps back while the first byte to be dropped is a UTF-8 continuation byte. Cutting the two-byte
// "é" at 1 finds such a byte at index 1 and moves to 0, giving an empty string, not half a
// character.
std::string_view CutAt(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool Opens(const std::vector<std::string_view>& lines) { return !lines.empty() && TrimRight(lines[0]) == "---"; }

std::optional<size_t> Closing(const std::vector<std::string_view>& lines) {
  if (!Opens(lines)) return std::nullopt;
  // Starts at 1 so that the opening line is not taken for the closing one.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = TrimRight(lines[i]);
    if (l == "---" || l == "...") return i;
  }
  return std::nullopt;
}

std::string Between(const std::vector<std::string_view>& lines, size_t closing) {
  std::string out;
  for (size_t i = 1; i < closing; ++i) {
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return out;
}

// The parser reports errors by throwing; they are turned into a rejection here so that callers
// only deal with a Result.
base::Result<YAML::Node> LoadFront(const std::vector<std::string_view>& lines, size_t closing) {
  try {
    return YAML::Load(Between(lines, closing));
  } catch (const YAML::Exception&) {
    return Fail(Reject(fmt::format("the frontmatter in {} is not valid YAML", kSkillFile)));
  }
}

// yaml-cpp tags a quoted scalar "!" and a plain one "?". For plain ones the pattern must match the
// whole value: 1.5e3, 0x1F and null are not text, whereas v1.2 is.
bool IsText(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  if (node.Tag() == "!" || node.Tag() == kStrTag) return true;
  if (node.Tag() != "?") return false;
  static const std::regex other(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return !node.Scalar().empty() && !std::regex_match(node.Scalar(), other);
}

namespace {

// Walks the node recursively and keeps the flow or block style of maps and sequences. Scalars get
// quotes only where their meaning depends on them, so the original quoting is not preserved.
void Emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        Emit(out, kv.first);
        out << YAML::Value;
        Emit(out, kv.second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : node) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const bool text = tag == "!" || tag == kStrTag;
      if (text) {
        YAML::Node plain(node.Scalar());
        // A node built from a string has no tag, and IsText would reject it; "?" makes it judge
        // the value as if it stood unquoted. A quoted "true" fails that test and keeps its quotes,
        // while a quoted "hello" can lose them.
        plain.SetTag("?");
        if (!IsText(plain) || node.Scalar().empty()) {
          out << YAML::DoubleQuoted << node.Scalar();
          return;
        }
      } else if (tag != "?" && !tag.empty()) {
        // An explicit tag is written out again, as the value alone would lose it.
        out << YAML::VerbatimTag(tag);
      }
      out << node.Scalar();
      return;
    }
    default: out << YAML::Null;
  }
}

}  // namespace

std::string EmitYaml(const YAML::Node& node) {
  YAML::Emitter out;
  out.SetIndent(2);
  Emit(out, node);
  std::string text = out.c_str();
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

model::PackageFile Describe(std::string_view path, std::string content) {
  model::PackageFile f;
  f.Path = std::string(path);
  f.FileType = Role(path);
  // Size, digest and the text test all need the content, so they come before it is moved away.
  f.Size = static_cast<int64_t>(content.size());
  f.SHA256 = crypto::Sha256Hex(content);
  // Content is text when it is valid UTF-8 without a zero byte, and an empty file counts as text.
  // Only one of Text and Bytes is filled, which Sections relies on.
  const bool text = content.empty() || (content.find('\0') == std::string::npos && base::ValidUTF8(content));
  f.MIMEType = MimeOf(path, text);
  if (text) {
    f.Text = std::move(content);
  } else {
    f.Bytes = std::move(content);
  }
  return f;
}

base::Result<void> Seal(model::SkillPackage& pkg, std::string_view folder) {
  auto skill = std::find_if(pkg.Files.begin(), pkg.Files.end(),
                            [](const model::PackageFile& f) { return f.Path == kSkillFile; });
  if (skill == pkg.Files.end()) return Fail(Reject(fmt::format("that package has no {}", kSkillFile)));
  // A SKILL.md that is not text has an empty Text, and is refused for lacking the opening ---
  // line.
  auto front = Frontmatter(skill->Text);
  if (!front) return Fail(front.error());
  // The package is left unchanged until both checks have passed.
  if (auto ok = CheckName(front->Name, folder); !ok) return Fail(ok.error());
  if (auto ok = CheckDescription(front->Description); !ok) return Fail(ok.error());
  pkg.Name = front->Name;
  pkg.Description = front->Description;
  // Must run before the title is chosen, since the fallback below reads the sections of SKILL.md.
  for (auto& f : pkg.Files) f.Sections = Sections(f);
  std::string title = front->Title;
  if (title.empty()) {
    for (const auto& s : skill->Sections) {
      // Heading and path are equal when the heading has no parent: "Setup" under "Intro" has the
      // path "Intro > Setup" and is passed over. Text ahead of the first heading has both empty,
      // hence the first test.
      if (!s.Heading.empty() && s.Heading == s.Path) {
        title = s.Heading;
        break;
      }
    }
  }
  pkg.Title = Clip(title);
  pkg.SHA256 = Fingerprint(pkg.Files);
  return {};
}

// Returns what follows the frontmatter, without the blank lines right after it. "---\nname:
// a\n---\n\nHi\n" gives "Hi\n". Without a closed frontmatter the whole text comes back, minus a
// byte-order mark.
std::string Body(std::string_view text) {
  const auto lines = MarkdownLines(text);
  auto closing = Closing(lines);
  if (!closing) return std::string(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);
  size_t first = *closing + 1;
  while (first < lines.size() && base::TrimSpace(lines[first]).empty()) ++first;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kuv::skillpkg
