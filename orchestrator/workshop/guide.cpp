/*
 * Reads a folder of Markdown topics into memory and checks how they link. Walk goes through the
 * folders and hands each topic's text to ReadTopic, which splits off the YAML links block and
 * takes the title and first paragraph from the rest; ReadGuide then sorts what was found. The
 * first problem ends the reading with an error in place of a partial list. CheckLinks is a step of
 * its own over the finished list, because reading accepts a link to a topic that does not exist.
 */
#include "workshop/guide.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"

namespace kuv::workshop {

namespace fs = std::filesystem;

const base::Error ErrNoGuide =
    base::Error::Sentinel("this app was made before it had a guide: its AGENTS.md files are the guide");

namespace {

constexpr std::string_view kKinds[] = {"prerequisite", "companion", "consumer", "producer", "alternative"};

// The slash belongs to the test: "server/start" is a start, a top-level "start" is not.
bool IsStart(std::string_view id) { return id.ends_with("/start"); }

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// "line N: ..." as the YAML reader places a problem.
std::string At(const YAML::Node& node, std::string_view what) {
  return fmt::format("line {}: {}", node.Mark().line + 1, what);
}

// The links block as the YAML reader reads it, refusing any key but the
// known ones.
base::Result<std::vector<Link>> ParseLinks(const std::string& yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  if (root.IsNull()) return base::Fail("the block holds nothing");
  if (!root.IsMap()) return base::Fail(At(root, "the links block is not a mapping"));
  std::vector<Link> links;
  for (const auto& entry : root) {
    // The fallback "" stands in for a key that is not a scalar, so such a key is refused as an
    // unknown field instead of throwing.
    const auto key = entry.first.as<std::string>("");
    if (key != "links") return base::Fail(At(entry.first, fmt::format("field {} is not known", key)));
    const YAML::Node& list = entry.second;
    // "links:" with nothing after it means no links, while a block that is empty as a whole was
    // refused above.
    if (list.IsNull()) continue;
    if (!list.IsSequence()) return base::Fail(At(list, "links is not a list"));
    for (const auto& item : list) {
      if (!item.IsMap()) return base::Fail(At(item, "a link is not a mapping"));
      Link link;
      for (const auto& field : item) {
        const auto name = field.first.as<std::string>("");
        // A field left out or left empty stays an empty text here; TopicLinks refuses it later, in
        // words that name the topic.
        std::string* into = name == "to"     ? &link.To
                            : name == "type" ? &link.Type
                            : name == "when" ? &link.When
                                             : nullptr;
        if (into == nullptr) return base::Fail(At(field.first, fmt::format("field {} is not known", name)));
        if (!field.second.IsScalar() && !field.second.IsNull()) {
          return base::Fail(At(field.second, fmt::format("{} is not a text", name)));
        }
        *into = field.second.IsNull() ? "" : field.second.Scalar();
      }
      links.push_back(std::move(link));
    }
  }
  return links;
}

struct Parts {
  std::vector<Link> Links;
  std::string Body;
};

base::Result<Parts> TopicLinks(std::string_view id, std::string_view text) {
  if (!text.starts_with("---\n")) return Parts{.Body = std::string(text)};
  // The search starts after the opening fence, so the closing one needs a newline of its own
  // before it: in "---\n---\n" that newline is at 3, nothing is found from 4 on, and the block
  // counts as never closed.
  const size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) {
    return base::Fail(fmt::format("the guide's {} opens its links and never closes them", id));
  }
  // The newline at close still belongs to the YAML. In "---\nlinks: []\n---\n# T" close is 13, so
  // the block is the 10 characters from 4, and the body starts at 18, past the five characters of
  // the closing fence.
  auto links = ParseLinks(std::string(text.substr(4, close + 1 - 4)));
  if (!links) return base::Fail(base::Errorf("the guide's {}: its links: {}", id, links.error()));
  for (const auto& l : *links) {
    if (Blank(l.To)) return base::Fail(fmt::format("the guide's {} has a link to no topic", id));
    if (std::find(std::begin(kKinds), std::end(kKinds), l.Type) == std::end(kKinds)) {
      return base::Fail(
          fmt::format("the guide's {} links to {} as {}, which is no kind of link", id, l.To, base::Quote(l.Type)));
    }
    if (Blank(l.When))
      return base::Fail(fmt::format("the guide's {} does not say when to follow its link to {}", id, l.To));
  }
  std::string_view body = text.substr(close + 5);
  while (body.starts_with('\n')) body.remove_prefix(1);
  return Parts{.Links = std::move(*links), .Body = std::string(body)};
}

// A run of whitespace is only remembered, and its one space is written when another character
// follows. Leading whitespace leaves no gap because out is still empty, and trailing whitespace is
// dropped: "  a \n b " gives "a b".
std::string GuideSingleSpaced(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

base::Result<std::string> GuideReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  // The stream's state decides, not the length of the text, so an empty file passes here as an
  // empty text.
  if (!in.good() && !in.eof()) return base::Fail(fmt::format("read {}: the file could not be read", path.string()));
  return buf.str();
}

// Every ".md" file under `dir`, each folder's entries in name order, as
// (id, path).
base::Result<> Walk(const fs::path& dir, const std::string& prefix, std::vector<Topic>& topics) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // The loop also ends when listing fails, so the error is looked at before a half-read folder
  // could pass for a whole one.
  if (ec) return base::Fail(fmt::format("read {}: {}", dir.string(), ec.message()));
  // Name order settles which of several bad topics is reported; the order of the topics themselves
  // is made later by ReadGuide.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    // A link to a folder is not followed: a link back up would walk for ever.
    if (fs::is_directory(e.symlink_status(ec))) {
      if (auto r = Walk(e.path(), prefix + name + "/", topics); !r) return r;
      continue;
    }
    // Folders were dealt with above, so a folder named "x.md" has been walked into by now. A link
    // to a folder gets this far, and is read as a file if its name ends in ".md".
    if (!name.ends_with(".md")) continue;
    auto text = GuideReadFile(e.path());
    if (!text) return base::Fail(text.error());
    // The id is the path without the suffix: prefix "a/" and name "start.md" give "a/start".
    auto topic = ReadTopic(prefix + name.substr(0, name.size() - 3), *text);
    if (!topic) return base::Fail(topic.error());
    topics.push_back(std::move(*topic));
  }
  return {};
}

}  // namespace

void to_json(base::Json& j, const Link& l) { j = {{"topic", l.To}, {"type", l.Type}, {"when", l.When}}; }

void to_json(base::Json& j, const Topic& t) {
  j = {{"id", t.ID}, {"title", t.Title}, {"about", t.About}};
  if (!t.Links.empty()) j["links"] = t.Links;
}

base::Result<Topic> ReadTopic(std::string_view id, std::string_view text) {
  auto parts = TopicLinks(id, text);
  if (!parts) return base::Fail(parts.error());
  auto lines = base::Split(parts->Body, "\n");
  if (!lines[0].starts_with("# ")) return base::Fail(fmt::format("the guide's {} does not start with its title", id));
  size_t i = 1;
  while (i < lines.size() && Blank(lines[i])) ++i;
  std::string paragraph;
  for (; i < lines.size() && !Blank(lines[i]); ++i) paragraph += lines[i] + "\n";
  std::string about = GuideSingleSpaced(paragraph);
  if (about.empty()) return base::Fail(fmt::format("the guide's {} does not say what it is about", id));
  return Topic{.ID = std::string(id),
               .Title = std::string(base::TrimSpace(std::string_view(lines[0]).substr(2))),
               .About = std::move(about),
               .Text = std::move(parts->Body),
               .Links = std::move(parts->Links)};
}

base::Result<std::vector<Topic>> ReadGuide(const std::string& guide_folder) {
  std::error_code ec;
  if (!fs::is_directory(guide_folder, ec)) {
    // A folder that is not there gives ErrNoGuide, which a caller can tell apart with SameAs. A
    // folder that cannot be looked at sets ec and gets an ordinary error instead.
    if (!fs::exists(guide_folder, ec) && !ec) return base::Fail(ErrNoGuide);
    return base::Fail(fmt::format("read {}: {}", guide_folder, ec ? ec.message() : "not a folder"));
  }
  std::vector<Topic> topics;
  if (auto r = Walk(guide_folder, "", topics); !r) return base::Fail(r.error());
  // Starts form the first group and ids order both groups, so b, a, z/start and a/start come out
  // as a/start, z/start, a, b.
  std::stable_sort(topics.begin(), topics.end(), [](const Topic& a, const Topic& b) {
    if (IsStart(a.ID) != IsStart(b.ID)) return IsStart(a.ID);
    return a.ID < b.ID;
  });
  return topics;
}

base::Result<std::vector<Topic>> Guide(const std::string& app_folder) {
  return ReadGuide((fs::path(app_folder) / ".kuv" / "guide").string());
}

base::Result<> CheckLinks(const std::vector<Topic>& topics) {
  // The map and the set below hold views of the ids in topics, which must stay unchanged while
  // they are in use.
  std::map<std::string_view, const Topic*> by_id;
  for (const auto& t : topics) by_id[t.ID] = &t;
  std::set<std::string_view> reached;
  std::deque<const Topic*> queue;
  for (const auto& t : topics) {
    if (!IsStart(t.ID)) continue;
    reached.insert(t.ID);
    queue.push_back(&t);
  }
  while (!queue.empty()) {
    const Topic* t = queue.front();
    queue.pop_front();
    for (const auto& l : t->Links) {
      // Links are looked up only for topics the walk gets to. A broken link in a topic that no
      // start leads to is not reported itself; that topic is reported as unreached.
      auto it = by_id.find(l.To);
      if (it == by_id.end())
        return base::Fail(fmt::format("the guide's {} links to {}, which is no topic", t->ID, l.To));
      // A topic is queued just the first time it is reached, so links that lead back in a circle
      // end here.
      if (reached.insert(it->first).second) queue.push_back(it->second);
    }
  }
  for (const auto& t : topics) {
    if (!reached.contains(t.ID)) {
      return base::Fail(fmt::format("the guide's {} is reached from no start by following links", t.ID));
    }
  }
  return {};
}

}  // namespace kuv::workshop
