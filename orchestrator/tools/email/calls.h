// One call of an e-mail tool: its arguments read and checked, the check
// before approval, the approval card of a send, and the handler that runs
// the call against the mailbox or the outgoing server within 60 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/template.h"
#include "tool/tool.h"
#include "tools/email/mailbox.h"
#include "tools/email/sending.h"
#include "tools/email/settings.h"

namespace kuv::tools::email {

struct Request {
  std::string Action;
  std::string Folder;
  Query Search;
  uint32_t UID = 0;
  Draft Mail;
  uint32_t ReplyTo = 0;
  std::vector<std::string> FileIDs;
};

// The arguments of a call; the error is the sentence for the agent.
base::Result<Request> Parse(std::string_view args);
// The outgoing message of a "send" from its decoded arguments.
base::Result<Draft> Outgoing(const base::Json& args);

// What every call of a tool works with.
struct Mailroom {
  email::Reach Reach;
  const base::Clock* Clock = nullptr;
  std::shared_ptr<const Uploads> Files;
};

std::string SendTitle(const Request& r);
std::string SendPrompt(const Config& c, const Request& r);
base::Json PreviewOf(const Config& c, const Request& r);

// The tool result of a failed run or measure, and of a failed lookup of
// the attachments.
base::Result<tool::Result> Failure(const Config& c, const base::Error& err);
base::Result<tool::Result> AttachmentFailure(const base::Error& err);

tool::Handler HandlerOf(Mailroom room, Config c, std::shared_ptr<tool::Grant> grant);
tool::Validator CheckOf(Mailroom room, Config c);
tool::CardListener CardsOf(Mailroom room, Config c);

}  // namespace kuv::tools::email
