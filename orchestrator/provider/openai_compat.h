// The client of the OpenAI chat-completions wire, for every vendor that
// speaks it: self-hosted OpenAI-compatible servers and inference machines,
// Mistral, Azure OpenAI, DeepSeek and Z.ai. What differs between them is
// carried by the vendor's Dialect row, which the client reads and never
// changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "provider/dialect.h"
#include "provider/outbound/client.h"
#include "provider/provider.h"

namespace kuv::provider {

class OpenAICompatible : public Provider, public std::enable_shared_from_this<OpenAICompatible> {
 public:
  OpenAICompatible(std::string api_key, std::string base_url, std::shared_ptr<provider::outbound::Client> http,
                   Dialect dialect);

  base::Result<provider::Capabilities> Capabilities(const base::Context& ctx, std::string_view model) override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx, std::string_view model,
                                                      const std::vector<std::string>& texts) override;
  base::Result<GenerateResponse> Generate(const base::Context& ctx, const GenerateRequest& req) override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override;
  provider::Media Media() const override;
  std::string Name() const override;
  base::Result<EventStream> Stream(const base::Context& ctx, const GenerateRequest& req) override;
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view model, std::string_view file_name,
                                       std::string_view audio) override;

  // Shared with the responses client built on this one.
  const Dialect& DialectRow() const { return dialect_; }
  // The address of a route in the dialect's addressing; `model` names the
  // Azure deployment.
  std::string RouteURL(std::string_view route, std::string_view model) const;
  provider::outbound::Headers RequestHeaders(std::string_view content_type, std::string_view accept) const;
  // Sends a POST of a JSON body and answers the 2xx response; event-stream
  // answers come through the comment filter.
  base::Result<provider::outbound::Response> PostJson(const base::Context& ctx, std::string_view route,
                                                      std::string_view model, const base::Json& body,
                                                      bool stream) const;

 private:
  std::string key_;
  std::string base_;
  std::shared_ptr<provider::outbound::Client> http_;
  Dialect dialect_;
};

// Fails with "provider: azure requires an endpoint" for an Azure row
// without an address; makes no request. A null `http` is the default client.
base::Result<std::shared_ptr<OpenAICompatible>> NewOpenAICompatible(std::string api_key, std::string base_url,
                                                                    std::shared_ptr<provider::outbound::Client> http,
                                                                    const Dialect& dialect);

// The chat-completions body of a request (without the stream keys).
base::Result<base::Json> ChatRequestBody(const Dialect& dialect, const GenerateRequest& req);

// Media types sent to the model as text.
bool IsTextMedia(std::string_view media_type);

// A data URL of a file's bytes.
std::string DataURL(const FilePart& f);

}  // namespace kuv::provider
