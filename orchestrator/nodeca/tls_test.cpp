// Mutual TLS between the server and a machine, both ways, against the
// machine fixture on loopback.
#include "nodeca/tls.h"

#include <gtest/gtest.h>

#include "node_fixture.h"
#include "provider/outbound/client.h"
#include "testing/eventually.h"

namespace kuv::nodeca {
namespace {

constexpr std::string_view kKey = "machine-bearer-key-0123456789";

// The authorities and client certificate the tests share. Machines keep a pointer to `ours`, so a
// test declares its Fixture before them and it is destroyed after them.
struct Fixture {
  Authority ours = Authority::Create(std::chrono::system_clock::now()).value();
  Authority foreign = Authority::Create(std::chrono::system_clock::now()).value();
  // Initialised from `ours`, so it has to stay declared below it: members are initialised in order
  // of declaration.
  std::shared_ptr<const TLSCertificate> client =
      std::make_shared<TLSCertificate>(ours.IssueClient("kuv-orchestrator", std::chrono::system_clock::now()).value());

  // A machine serving a certificate from `issuer` for `node_id`.
  std::unique_ptr<nodefixture::Node> Machine(const Authority& issuer, const std::string& node_id,
                                             std::vector<std::string> names = {"127.0.0.1"}, bool tls12 = false) {
    auto key = nodefixture::NewMachineKey();
    auto cert = issuer.Issue(key.RequestDER, node_id, names, std::chrono::system_clock::now()).value();
    // Clients is always `ours`, whoever issued the machine's own certificate, so a test can make
    // either side the stranger on its own.
    return std::make_unique<nodefixture::Node>(nodefixture::Node::Options{
        .CertPEM = cert, .KeyPEM = key.KeyPEM, .Clients = &ours, .Key = std::string(kKey), .OnlyTLS12 = tls12});
  }
  CertificateSource Ours() const {
    // The lambda holds its own reference to the certificate and does not depend on the Fixture
    // staying alive.
    return [c = client] { return c; };
  }
};

// One authenticated GET over the given setup. Gives the HTTP status once the whole body has been
// read, or the error of whichever step failed, so a refused handshake shows up as an error and not
// as a status.
base::Result<int> Ask(std::shared_ptr<const curlhttp::TLSSetup> tls, const nodefixture::Node& node) {
  auto client = provider::outbound::NewClient({.ConnectTimeout = std::chrono::seconds(10),
                                               .IdleTimeout = std::chrono::seconds(10),
                                               .TrustedCAPEM = "",
                                               .TLS = std::move(tls)});
  provider::outbound::Request req{.Method = "GET",
                                  .URL = "https://127.0.0.1:" + std::to_string(node.Port()) + "/node",
                                  .Header = {{"Authorization", "Bearer " + std::string(kKey)}},
                                  .Body = ""};
  auto resp = client->Do(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  // Reads at most 1 << 20 bytes, which is 1 MiB.
  auto body = provider::outbound::ReadAll(base::Context::Background(), *resp->Body, 1 << 20);
  if (!body) return base::Fail(body.error());
  return resp->Status;
}

TEST(MachineTLS, TheAuthorityClientChecksChainHostAndCommonName) {
  Fixture f;
  auto machine = f.Machine(f.ours, "nd_a");
  // An empty common name turns the name check off, leaving the chain and the host.
  auto general = Ask(ClientTLS(f.ours, "", f.Ours()), *machine);
  ASSERT_TRUE(general.has_value()) << general.error().Message();
  EXPECT_EQ(*general, 200);
  EXPECT_EQ(Ask(ClientTLS(f.ours, "nd_a", f.Ours()), *machine).value_or(0), 200);

  // Same machine and same valid chain as above; the expected name alone differs, so nothing else
  // can cause the refusal.
  auto other = Ask(ClientTLS(f.ours, "nd_b", f.Ours()), *machine);
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().Message().find("nodeca: the machine that answered is not nd_b"), std::string::npos)
      << other.error().Message();
  // The refusal must also arrive as a certificate error, so that callers can tell it from an
  // ordinary network failure.
  EXPECT_EQ(base::As<provider::outbound::NetError>(other.error())->Kind,
            provider::outbound::NetErrorKind::kCertificate);
}

TEST(MachineTLS, RefusesStrangersBothWays) {
  Fixture f;
  // A machine whose certificate another authority issued.
  auto impostor = f.Machine(f.foreign, "nd_a");
  // The impostor carries the same node ID that `ours` would issue, and no common name is asked
  // for, so it is the chain check that has to stop it.
  auto refused = Ask(ClientTLS(f.ours, "", f.Ours()), *impostor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("nodeca: the machine's certificate was refused"), std::string::npos)
      << refused.error().Message();

  auto machine = f.Machine(f.ours, "nd_a");

  // A client whose certificate another authority issued: the machine refuses it.
  auto stranger = std::make_shared<TLSCertificate>(
      f.foreign.IssueClient("kuv-orchestrator", std::chrono::system_clock::now()).value());
  // The machine itself is genuine here. In TLS 1.3 a client can finish its side of the handshake
  // before the server has judged its certificate, so the failure may surface only when the answer
  // is read.
  auto out =
      Ask(ClientTLS(f.ours, "", [stranger] { return std::shared_ptr<const TLSCertificate>(stranger); }), *machine);
  EXPECT_FALSE(out.has_value());
  // The machine counts the refusal once its side of the handshake ends,
  // which may be after the client has given up.
  EXPECT_TRUE(kuv::testing::Eventually([&] { return machine->RefusedHandshakes() >= 1; }, std::chrono::seconds(5)));

  // Below TLS 1.3 nothing is spoken, under either setting.
  auto old = f.Machine(f.ours, "nd_old", {"127.0.0.1"}, true);
  // Issued by `ours` and met with a good client certificate, so the protocol version is the one
  // thing left to fail on.
  EXPECT_FALSE(Ask(ClientTLS(f.ours, "", f.Ours()), *old).has_value());
  auto old_pinned = nodefixture::SelfSigned("old");
  nodefixture::Node pinned_old({.CertPEM = old_pinned.CertPEM,
                                .KeyPEM = old_pinned.KeyPEM,
                                .Clients = &f.ours,
                                .Key = std::string(kKey),
                                .OnlyTLS12 = true});
  // The machine presents exactly the pinned certificate, so again only the version can be refused.
  EXPECT_FALSE(Ask(ClientTLSPinned(old_pinned.CertPEM, f.Ours()).value(), pinned_old).has_value());
}

TEST(MachineTLS, APinnedClientTrustsExactlyItsCertificate) {
  Fixture f;
  auto expired = nodefixture::SelfSigned("installer-made", -30, 10);  // ended 20 days ago
  nodefixture::Node machine(
      {.CertPEM = expired.CertPEM, .KeyPEM = expired.KeyPEM, .Clients = &f.ours, .Key = std::string(kKey)});
  // Accepted although expired, since pinning compares the certificate and ignores its validity
  // period.
  auto ok = Ask(ClientTLSPinned(expired.CertPEM, f.Ours()).value(), machine);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();

  // Made with the same name and the same days as the first, so accepting it would mean that the
  // fields were compared and not the certificate itself.
  auto another = nodefixture::SelfSigned("installer-made", -30, 10);
  auto refused = Ask(ClientTLSPinned(another.CertPEM, f.Ours()).value(), machine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(
      refused.error().Message().find("that machine presented a different certificate from the one it was added with"),
      std::string::npos)
      << refused.error().Message();

  auto key = nodefixture::NewMachineKey();
  // A certificate request and a private key are both well-formed PEM; they are turned away by
  // their block type before anything is parsed.
  EXPECT_EQ(ClientTLSPinned(key.RequestPEM, f.Ours()).error().Message(), "nodeca: that is not a certificate");
  EXPECT_EQ(ClientTLSPinned(f.ours.KeyPEM().value(), f.Ours()).error().Message(), "nodeca: that is not a certificate");
  // The right block type around content that is no certificate: it gets past FirstPEMBlock and
  // fails in ParseCertificate, which gives the other message.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto unreadable = ClientTLSPinned(damaged, f.Ours());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("nodeca: that certificate cannot be read: "));
}

}  // namespace
}  // namespace kuv::nodeca
