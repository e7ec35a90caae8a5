// An app's guide for the agent that builds it: Markdown topics under
// .kuv/guide, each with a title, what it is about and links to the topics
// to read before, beside or after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::workshop {

struct Link {
  std::string To;    // the linked topic's id
  std::string Type;  // prerequisite, companion, consumer, producer or alternative
  std::string When;  // in words, when to follow it
};

struct Topic {
  std::string ID;     // path under the guide folder without ".md"; ends in "/start" for a start
  std::string Title;  // the title line without "# "
  std::string About;  // the first paragraph, its whitespace made single spaces
  std::string Text;   // the body, title line included, links removed
  std::vector<Link> Links;
};

void to_json(base::Json& j, const Link& l);
void to_json(base::Json& j, const Topic& t);  // Text is not written

// The single error of an app folder whose .kuv holds no guide.
extern const base::Error ErrNoGuide;

// The topics of the app's guide in guide order; links are not checked.
base::Result<std::vector<Topic>> Guide(const std::string& app_folder);

// The topics of a guide folder in guide order (starts first, then by id),
// or the first error.
base::Result<std::vector<Topic>> ReadGuide(const std::string& guide_folder);

// One topic from its id and file text.
base::Result<Topic> ReadTopic(std::string_view id, std::string_view text);

// Every link leads to a topic and every topic is reached from a start by
// following links; the first broken link otherwise.
base::Result<> CheckLinks(const std::vector<Topic>& topics);

}  // namespace kuv::workshop
