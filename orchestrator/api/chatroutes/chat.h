// The chat routes and what they share: the conversation of the caller, the relay of a
// run's frames as server-sent events, and the check of a message's files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "agent/turn.h"
#include "api/http.h"
#include "api/router.h"
#include "app/conversations.h"
#include "app/permissions.h"
#include "app/runbooks.h"
#include "app/timeline.h"
#include "base/json.h"
#include "chat/frame.h"
#include "logging/logging.h"
#include "run/run.h"

namespace kuv::app {
class ChatFiles;
class ChatHistory;
class ChatList;
}  // namespace kuv::app

namespace kuv::api::chatroutes {

// The services the routes under /v1/chat stand on.
struct ChatServices {
  app::Conversations& Conv;
  app::ChatList& List;
  app::ChatHistory& History;
};

// Every route under /v1/chat; with the runbooks, the card of a runbook
// run's step is answered inside the run.
void MountChat(const Router& guarded, ChatServices services, app::Permissions& rights,
               app::Runbooks* runbooks = nullptr);
void MountChatHistory(Router& chat, app::Conversations& conv, app::ChatHistory& history, app::Permissions& rights);
void MountChats(Router& chat, app::Conversations& conv, app::ChatList& list, app::Permissions& rights);
// The runbook routes of the chat, each behind "runbooks:run".
void MountRunbookChat(const Router& guarded, app::Conversations& conv, app::Runbooks& runbooks,
                      app::Permissions& rights);
// The person answered the card of a waiting run's step: the run goes on
// with the call approved or declined.
void ResumeRunbookCard(app::Conversations& conv, app::Runbooks& runbooks, Request& req, Response& res,
                       model::RunbookRun run, agent::Resume resume, const std::string& device_id);
// The runs of a conversation as its history shows them, in the given order.
base::Json RunbookViews(const std::vector<model::RunbookRun>& runs);
// The runbook step the run is in at the frame of that index: the last step
// that began at or before it, unless the run ended there.
std::optional<app::ChatRunbookStep> RunbookStepAt(const run::Run& run, int64_t index);
// Chat uploads, their downloads and recordings turned into words.
void MountUploads(const Router& guarded, app::Conversations& conv, app::ChatFiles& files);
// The name an uploaded file is shown and stored under: the last part of
// the client's path, trimmed, "file" when nothing is left, at most 200 bytes.
std::string DisplayName(std::string_view file_name);

// At most this many files go with one message.
inline constexpr size_t kMaxFiles = 10;
// A write to an event stream that takes longer ends the stream.
inline constexpr auto kFrameWriteLimit = std::chrono::seconds(30);

// The caller's own conversation of that public id in the caller's
// workspace; another person's answers as a missing one (nothing). A failure
// to read it is an error, never taken for a missing conversation.
base::Result<std::optional<model::AgentSession>> OwnChat(app::Conversations& conv, const Request& req,
                                                         const std::string& uid);
base::Result<std::optional<model::AgentSession>> OwnChat(app::Conversations& conv, const Request& req, int64_t id);

// The frame that opens the stream of a turn in a conversation made for it.
chat::Frame ChatCreated(const std::string& uid);

// The person and the workspace RequireAuth read, handed to a resolution of
// the request's turn.
void FromCaller(const Request& req, app::ProfileRequest& preq);

// Answers with the event stream of the run from the frame after `after`,
// the optional frame first. The stream follows the run until it ends, the
// listener is cut off or the client leaves; the run never waits for it.
// A stream that could not be ended cleanly (the client left) is logged to
// `log` at debug level.
void Listen(Response& res, const Request& req, const logging::Logger& log, const std::shared_ptr<run::Run>& run,
            int64_t after, std::optional<chat::Frame> first = std::nullopt);
// What a chat of the caller's workspace accepts: file types, audio, size.
base::Json AcceptsFor(app::Conversations& conv, const Request& req);

// Ends when the client closes its side (or the connection breaks); an
// event-stream client sends nothing more after its request.
boost::asio::awaitable<void> ClientGone(boost::beast::tcp_stream& stream);

// Answers the frames given and nothing else, as one event stream.
void StreamFrames(Response& res, const Request& req, const logging::Logger& log, std::vector<chat::Frame> frames);

}  // namespace kuv::api::chatroutes
