// The server's client of an inference machine's `/node` control API: one
// operation per endpoint over the machine's mutual-TLS HTTP client, and the
// machine's refusals as `NodeError`. Nothing is retried or logged here;
// callers decide and translate.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "inference/records.h"
#include "provider/outbound/client.h"

namespace kuv::inference {

// A refusal by the machine (an answer with status 400 or more). It rides
// as the payload of a base::Error whose text is `Message`.
struct NodeError {
  int Status = 0;
  std::string Code;     // the machine's code, or "unexpected"
  std::string Message;  // the machine's message, or "the node refused with status N"
  bool NotFound() const { return Status == 404; }
};

// The machine's refusal anywhere in the chain of `err`.
std::optional<NodeError> RefusalOf(const base::Error& err);

// One machine; immutable, shared freely between tasks.
class Node {
 public:
  // `address` is the machine's stored address (ending in "/v1"), `key` its
  // plain bearer key, `http` the client of the machine trust.
  static base::Result<Node> New(std::string_view address, std::string key,
                                std::shared_ptr<provider::outbound::Client> http);

  // The control root every request path is appended to.
  const std::string& Control() const { return control_; }

  base::Result<base::Json> Info(const base::Context& ctx) const;
  base::Result<std::vector<inference::Model>> Models(const base::Context& ctx) const;
  base::Result<inference::Model> Model(const base::Context& ctx, std::string_view uid) const;
  base::Result<base::Json> Form(const base::Context& ctx, std::string_view uid) const;
  base::Result<inference::Model> SaveSettings(const base::Context& ctx, std::string_view uid,
                                              const std::map<std::string, std::string>& values) const;
  base::Result<inference::Model> Load(const base::Context& ctx, std::string_view uid) const;
  base::Result<inference::Model> Unload(const base::Context& ctx, std::string_view uid) const;
  base::Result<inference::Removed> Delete(const base::Context& ctx, std::string_view uid) const;
  // Search hits as the machine wrote them; `limit` is sent only above 0.
  base::Result<base::Json> Search(const base::Context& ctx, std::string_view query, int64_t limit) const;
  base::Result<base::Json> Describe(const base::Context& ctx, std::string_view repo, std::string_view revision,
                                    std::string_view file) const;
  base::Result<std::vector<inference::Pull>> Pulls(const base::Context& ctx) const;
  base::Result<inference::Pull> Pull(const base::Context& ctx, std::string_view id) const;
  base::Result<inference::Pull> StartPull(const base::Context& ctx, std::string_view repo, std::string_view revision,
                                          std::string_view file) const;
  base::Result<inference::Pull> CancelPull(const base::Context& ctx, std::string_view id) const;
  base::Result<inference::Pull> ResumePull(const base::Context& ctx, std::string_view id) const;
  base::Result<> DeletePull(const base::Context& ctx, std::string_view id) const;

 private:
  Node(std::string control, std::string key, std::shared_ptr<provider::outbound::Client> http)
      : control_(std::move(control)), key_(std::move(key)), http_(std::move(http)) {}

  // One request: the answer body parsed as JSON, or the failure.
  base::Result<base::Json> Send(const base::Context& ctx, std::string_view method, const std::string& path,
                                std::chrono::milliseconds timeout, const std::optional<base::Json>& body) const;
  template <typename T>
  base::Result<T> SendFor(const base::Context& ctx, std::string_view method, const std::string& path,
                          std::chrono::milliseconds timeout, const std::optional<base::Json>& body = {}) const;

  std::string control_;
  std::string key_;
  std::shared_ptr<provider::outbound::Client> http_;
};

// The control root of a stored machine address; exposed for its checks.
base::Result<std::string> ControlRoot(std::string_view address);
// One path element: letters, digits and "-_.~$&+:=@" stay, every other
// byte becomes %XX.
std::string EscapePathElement(std::string_view s);

}  // namespace kuv::inference
