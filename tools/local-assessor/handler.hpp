#pragma once
// The chat-completions endpoint of the offline assessor as a pure function: request in,
// response out, no sockets, so it is tested directly.
#include <cstdint>
#include <string>
#include <string_view>

#include "rules.hpp"

namespace scamscope::assessor {

// The model name answered when the request names none.
inline constexpr std::string_view DefaultModel = "scamscope-offline-assessor";

struct HandlerReply {
  unsigned status = 200;
  std::string body;        // always a JSON object; Content-Type application/json
  std::string_view allow;  // 405: the value of the "Allow" header
};

// POST /v3/openai/chat/completions or /v1/chat/completions: judges the text of the last user
// message (see extractText) and answers 200 with a chat.completion whose first choice's
// content is the JSON text {"risk_score":N,"risk_reason":"..."}. GET /v1/models lists the one
// model. Any Authorization header is accepted (none is needed).
// Errors are JSON objects {"error":{"message":...,"type":"invalid_request_error",...}}:
// 400 for a body that is not a JSON object, a missing or empty "messages", no user message
// with text, or "stream": true; 404 for another path; 405 for another method on a known path.
// `created` is written as the answer's "created" (seconds since the epoch).
[[nodiscard]] HandlerReply handleRequest(std::string_view method, std::string_view path, std::string_view body,
                                         std::int64_t created = 0, const Engine& engine = defaultEngine());

}  // namespace scamscope::assessor
