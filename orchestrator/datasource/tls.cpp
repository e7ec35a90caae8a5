#include "datasource/tls.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/syserror.h"

namespace kuv::datasource {

std::vector<Field> TLSFields() {
  return {
      {.Key = "tls.mode",
       .Label = "Encryption",
       .Type = "select",
       .Options = {{"disable", "Off"}, {"require", "Encrypted"}, {"verify", "Encrypted, and the database verified"}},
       .Default = "disable",
       .Span = 2},
      {.Key = "tls.server_name",
       .Label = "Server name",
       .Type = "text",
       .Help = "Name to expect on the certificate, if it differs from the host.",
       .Span = 4},
      {.Key = "tls.ca_cert",
       .Label = "CA certificate",
       .Type = "textarea",
       .Help = "PEM authority that signed the server certificate, to trust a private CA."},
      {.Key = "tls.client_cert",
       .Label = "Client certificate",
       .Type = "textarea",
       .Help = "PEM client certificate, for mutual TLS."},
      {.Key = "tls.client_key",
       .Label = "Client key",
       .Type = "textarea",
       .Secret = true,
       .Help = "PEM private key for the client certificate."},
  };
}

MemoryFile::MemoryFile(int fd) : fd_(fd), path_(fmt::format("/proc/self/fd/{}", fd)) {}

MemoryFile::~MemoryFile() { ::close(fd_); }

base::Result<std::shared_ptr<MemoryFile>> MemoryFile::Make(const std::string& content) {
  int fd = ::memfd_create("kuv-tls", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("hold a certificate in memory: {}", base::ErrnoText(errno)));
  std::shared_ptr<MemoryFile> f(new MemoryFile(fd));
  // Clients refuse a key file that others could read.
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Errorf("hold a certificate in memory: {}", base::ErrnoText(errno)));
    off += static_cast<size_t>(n);
  }
  return f;
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

BIO* Reader(const std::string& pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); }

// At least one certificate in the text.
bool HasCertificate(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(Reader(pem));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

bool ValidPair(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, BioFree> cb(Reader(cert_pem)), kb(Reader(key_pem));
  X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  bool ok = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

}  // namespace

base::Result<TLSSettings> MakeTLS(const std::string& mode, const std::string& server_name, const std::string& ca,
                                  const std::string& client_cert, const std::string& client_key) {
  TLSSettings t;
  if (mode == "verify") {
    t.Verify = true;
    if (!ca.empty()) {
      if (!HasCertificate(ca)) return base::Fail("the CA certificate is not valid PEM");
      auto f = MemoryFile::Make(ca);
      if (!f) return base::Fail(f.error());
      t.CA = *f;
    }
  } else if (mode != "require") {
    return base::Fail("a certificate needs TLS mode require or verify");
  }
  t.ServerName = server_name;
  if (!client_cert.empty() || !client_key.empty()) {
    if (!ValidPair(client_cert, client_key)) return base::Fail("the client certificate and key are not a valid pair");
    auto c = MemoryFile::Make(client_cert);
    if (!c) return base::Fail(c.error());
    auto k = MemoryFile::Make(client_key);
    if (!k) return base::Fail(k.error());
    t.ClientCert = *c;
    t.ClientKey = *k;
  }
  return t;
}

}  // namespace kuv::datasource
