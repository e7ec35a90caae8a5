// The managers of the App that later parts of the server build, each seen
// through the narrow interface the App and its users need of it. Until a
// manager exists its place holds a stand-in that does nothing, so users of
// the App are written once against the interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace kuv::app {

// Who a bearer access token lets in; all zero when it is refused.
struct HubAccess {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  bool Accepted = false;
};

// Who a link token lets in: also the installation it was issued to and when
// it runs out (the zero time when it has no expiry).
struct LinkAccess {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::string DeviceID;
  base::Time ExpiresAt;
  bool Accepted = false;
};

using HubCheck = std::function<HubAccess(std::string_view token)>;
using LinkCheck = std::function<LinkAccess(std::string_view token)>;

// The real-time hub that pushes notifications to a person's connected
// clients. Pushing never blocks and never fails.
class Hub {
 public:
  virtual ~Hub() = default;
  // The check a connection's token passes before it is registered.
  virtual HubAccess Authenticate(std::string_view token) const = 0;
  // The hosts (with port) from which browsers may connect.
  virtual const std::vector<std::string>& OriginHosts() const = 0;
  // To every connection of the person in that workspace.
  virtual void Notify(int64_t workspace_id, int64_t user_id, base::Json value) = 0;
  // To every connection of the person, in every workspace.
  virtual void NotifyPerson(int64_t user_id, base::Json value) = 0;
  // Called with a workspace id whenever presence there changes.
  virtual void OnChange(std::function<void(int64_t workspace_id)> fn) = 0;
};

// The registry of desktop programs linked to the server, through which
// tools reach the person's computer.
class LinkRegistry {
 public:
  virtual ~LinkRegistry() = default;
  virtual LinkAccess Authenticate(std::string_view token) const = 0;
  virtual const std::vector<std::string>& OriginHosts() const = 0;
};

// Something the App closes or stops once on its way out: the SSH template's
// shared connections, the apps' processes and database servers.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

}  // namespace kuv::app
