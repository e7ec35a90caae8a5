// What the server needs to reach its inference machines over mutually
// authenticated TLS: the deployment's machine authority, the server's own
// client certificate (common name "kuv-orchestrator"), and the HTTP clients
// of the three kinds: the general client for every joined machine's chat
// API, one control client per joined machine that also insists on its node
// id, and one pinned client per machine added by its certificate.
//
// The client certificate is renewed before it ends (it is issued for 90
// days, and a server may run longer); every client presents the current
// one at each new connection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logging.h"
#include "nodeca/authority.h"
#include "provider/outbound/client.h"

namespace kuv::app {

// The common name of the server's client certificate.
inline constexpr std::string_view kServerClientName = "kuv-orchestrator";

class MachineTrust {
 public:
  // Issues the client certificate at the clock's time; its error unchanged.
  static base::Result<std::unique_ptr<MachineTrust>> New(nodeca::Authority authority, const base::Clock& clock,
                                                         logging::Logger log);

  const nodeca::Authority& Authority() const { return authority_; }
  // The general client: any machine certificate of the authority for the
  // machine host name.
  std::shared_ptr<provider::outbound::Client> General() const { return general_; }
  // The control client of one joined machine, kept for the process's life.
  std::shared_ptr<provider::outbound::Client> Control(const std::string& node_id);
  // The client of a machine added by its certificate; rebuilt when the
  // pinned text changed. Fails with the settings' error, caching nothing.
  base::Result<std::shared_ptr<provider::outbound::Client>> Pinned(const std::string& node_id,
                                                                   const std::string& pinned_pem);
  // The client certificate to present now: renewed first when less than
  // a third of its life is left (a failed renewal keeps the old one and is
  // logged).
  std::shared_ptr<const nodeca::TLSCertificate> Ours();

 private:
  MachineTrust(nodeca::Authority authority, const base::Clock& clock, logging::Logger log)
      : authority_(std::move(authority)), clock_(clock), log_(std::move(log)) {}
  std::shared_ptr<provider::outbound::Client> ClientOf(std::shared_ptr<const curlhttp::TLSSetup> tls) const;

  nodeca::Authority authority_;
  const base::Clock& clock_;
  logging::Logger log_;
  std::shared_ptr<provider::outbound::Client> general_;

  std::mutex ours_mu_;
  std::shared_ptr<const nodeca::TLSCertificate> ours_;

  std::mutex control_mu_;  // guards control_ and pinned_for_
  std::map<std::string, std::shared_ptr<provider::outbound::Client>> control_;
  std::map<std::string, std::string> pinned_for_;
};

}  // namespace kuv::app
