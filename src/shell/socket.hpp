#pragma once
// The "/socket" open handler: the reader loop, decoding of inbound messages, dispatch by
// type, and the per-connection result write.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "checks/result_sink.hpp"
#include "shell/http_server.hpp"

namespace scamscope::shell {

// The checks the dispatch calls; each gets one field of the message and the sink of the
// connection that sent it. A check that throws is logged and ends alone.
struct CheckHandlers {
  using Check = std::function<boost::asio::awaitable<void>(std::string, std::shared_ptr<checks::ResultSink>)>;
  Check checkText;  // "checkScript": Text
  Check checkUrl;   // "checkPhishing": Url
  Check checkImg;   // "checkImage": ImageData
};

struct SocketOptions {
  std::uint64_t maxMessageBytes = 32u << 20;
};

// The open handler for the WebSocket route: completes the handshake on `conn`, then runs the
// reader loop until reading or decoding fails.
[[nodiscard]] OpenHandler makeSocketHandler(std::shared_ptr<const CheckHandlers> checks, SocketOptions options);

}  // namespace scamscope::shell
