// The machine authority behind join tokens.
#include "nodeca/authority.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

namespace kuv::nodeca {
namespace {

TEST(MachineAuthority, ReadsBackWhatItMadeUnderTheSameFingerprint) {
  const base::Time now = std::chrono::system_clock::now();
  auto made = CreateMachineAuthority(now);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----")) << made->KeyPEM;
  EXPECT_TRUE(made->CertPEM.starts_with("-----BEGIN CERTIFICATE-----"));
  ASSERT_EQ(made->Fingerprint.size(), 64u);

  auto loaded = LoadMachineAuthority(made->KeyPEM, made->CertPEM);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Fingerprint, made->Fingerprint);

  BIO* bio = BIO_new_mem_buf(made->CertPEM.data(), static_cast<int>(made->CertPEM.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  EXPECT_EQ(CertificateFingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n))),
            made->Fingerprint);
  OPENSSL_free(der);
  EXPECT_EQ(X509_check_ca(cert), 1) << "an authority that may sign machine certificates";
  EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK) << "self-signed";
  EXPECT_NE(X509_get0_subject_key_id(cert), nullptr);
  X509_free(cert);

  EXPECT_FALSE(LoadMachineAuthority("not a key", made->CertPEM).has_value());
  EXPECT_FALSE(LoadMachineAuthority(made->KeyPEM, "").has_value());
}

}  // namespace
}  // namespace kuv::nodeca
