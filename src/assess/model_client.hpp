#pragma once
// The client of the model service: one chat-completions POST per call.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace scamscope::platform {
class HttpClient;
}

namespace scamscope::assess {

struct ModelClientConfig {
  std::string endpoint;  // modelEndpoint
  std::string apiToken;  // modelApiToken (a secret: never logged)
  // Overall limit of one call. Only tests change it.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

class ModelClient {
 public:
  ModelClient(std::shared_ptr<platform::HttpClient> http, ModelClientConfig config);

  // Sends `text` as the one user message and returns the first choice's content, as decoded.
  // Never fails: transfer failures are logged ("ask error") and give the empty text, as does an
  // answer with no choice. Logs "start ask" and "ask stopped".
  [[nodiscard]] boost::asio::awaitable<std::string> ask(std::string text) const;

 private:
  std::shared_ptr<platform::HttpClient> http_;
  ModelClientConfig config_;
};

}  // namespace scamscope::assess
