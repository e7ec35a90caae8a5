// TLS towards a database server: the form fields every network driver shows,
// and the checked settings that the drivers hand to their engine's client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "datasource/datasource.h"

namespace kuv::datasource {

std::vector<Field> TLSFields();

// PEM text that an engine's client can only read from a path: held in an
// anonymous in-memory file of this process, named by /proc/self/fd/N, so
// key material never lands on disk. The file ends with the value.
class MemoryFile {
 public:
  static base::Result<std::shared_ptr<MemoryFile>> Make(const std::string& content);
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();
  const std::string& Path() const { return path_; }

 private:
  explicit MemoryFile(int fd);
  int fd_;
  std::string path_;
};

// Checked TLS client settings: TLS 1.2 at least; in "verify" mode the chain
// and name are checked (against CA when given, else the system's roots).
struct TLSSettings {
  bool Verify = false;
  std::string ServerName;                  // empty: the dialled host
  std::shared_ptr<MemoryFile> CA;          // verify mode with a CA only
  std::shared_ptr<MemoryFile> ClientCert;  // with ClientKey, for mutual TLS
  std::shared_ptr<MemoryFile> ClientKey;
};

// Errors: "the CA certificate is not valid PEM", "the client certificate and
// key are not a valid pair", "a certificate needs TLS mode require or
// verify".
base::Result<TLSSettings> MakeTLS(const std::string& mode, const std::string& server_name, const std::string& ca,
                                  const std::string& client_cert, const std::string& client_key);

}  // namespace kuv::datasource
