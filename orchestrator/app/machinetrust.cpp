/*
 * Builds the HTTP clients that reach inference machines and keeps one client certificate behind
 * them. The clients hold a callback into Ours() and no certificate of their own, so a renewal also
 * reaches clients built earlier. Two locks split the shared state: ours_mu_ covers the certificate
 * and its renewal, control_mu_ the client maps.
 */
#include "app/machinetrust.h"

#include "nodeca/tls.h"

namespace kuv::app {

namespace {

constexpr auto kRenewBefore = std::chrono::days(30);

}  // namespace

base::Result<std::unique_ptr<MachineTrust>> MachineTrust::New(nodeca::Authority authority, const base::Clock& clock,
                                                              logging::Logger log) {
  auto ours = authority.IssueClient(kServerClientName, clock.Now());
  if (!ours) return base::Fail(ours.error());
  // The callbacks capture the raw address of this heap object, which stays the same when the
  // unique_ptr moves; a client must not open connections after the object is gone.
  std::unique_ptr<MachineTrust> t(new MachineTrust(std::move(authority), clock, std::move(log)));
  t->ours_ = std::make_shared<const nodeca::TLSCertificate>(std::move(*ours));
  t->general_ = t->ClientOf(nodeca::ClientTLS(t->authority_, "", [self = t.get()] { return self->Ours(); }));
  return t;
}

std::shared_ptr<provider::outbound::Client> MachineTrust::ClientOf(
    std::shared_ptr<const curlhttp::TLSSetup> tls) const {
  // No limit on a whole exchange: each control request carries its own
  // time-out, and loading a model may take half an hour.
  return provider::outbound::NewClient({.ConnectTimeout = std::chrono::seconds(30),
                                        .IdleTimeout = std::chrono::minutes(31),
                                        .TrustedCAPEM = "",
                                        .TLS = std::move(tls)});
}

std::shared_ptr<const nodeca::TLSCertificate> MachineTrust::Ours() {
  std::lock_guard lock(ours_mu_);
  const base::Time now = clock_.Now();
  // With a 90-day certificate, calls before day 60 get it unchanged. From day 60 each call tries a
  // renewal under the lock, so after a failure the next call tries again.
  if (now < ours_->NotAfter - kRenewBefore) return ours_;
  auto renewed = authority_.IssueClient(kServerClientName, now);
  if (!renewed) {
    log_.Warn().Err(renewed.error()).Msg("the server's machine certificate could not be renewed");
    return ours_;
  }
  ours_ = std::make_shared<const nodeca::TLSCertificate>(std::move(*renewed));
  log_.Info().Time("until", ours_->NotAfter).Msg("the server's machine certificate was renewed");
  return ours_;
}

std::shared_ptr<provider::outbound::Client> MachineTrust::Control(const std::string& node_id) {
  std::lock_guard lock(control_mu_);
  auto& client = control_[node_id];
  if (!client) client = ClientOf(nodeca::ClientTLS(authority_, node_id, [this] { return Ours(); }));
  return client;
}

base::Result<std::shared_ptr<provider::outbound::Client>> MachineTrust::Pinned(const std::string& node_id,
                                                                               const std::string& pinned_pem) {
  std::lock_guard lock(control_mu_);
  // Pinned clients share control_ with Control; the prefix keeps node "a" and its pinned client
  // "pinned:a" in separate slots.
  const std::string slot = "pinned:" + node_id;
  if (auto it = control_.find(slot); it != control_.end() && pinned_for_[node_id] == pinned_pem) return it->second;
  auto tls = nodeca::ClientTLSPinned(pinned_pem, [this] { return Ours(); });
  if (!tls) return base::Fail(tls.error());
  auto client = ClientOf(std::move(*tls));
  control_[slot] = client;
  pinned_for_[node_id] = pinned_pem;
  return client;
}

}  // namespace kuv::app
