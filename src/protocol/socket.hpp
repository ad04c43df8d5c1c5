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

namespace scamscope::protocol {

// The checks the dispatch calls; each gets one field of the message and the sink of the
// connection that sent it. A check that throws is logged and ends alone.
struct CheckHandlers {
  using Check = std::function<boost::asio::awaitable<void>(std::string, std::shared_ptr<checks::ResultSink>)>;
  Check checkText;  // "checkScript": Text
  Check checkUrl;   // "checkPhishing": Url
  Check checkImg;   // "checkImage": ImageData
};

struct SocketOptions {
  // Larger inbound messages fail the connection with close code 1009; 0: no limit.
  std::uint64_t maxMessageBytes = 32u << 20;
};

// The open handler for the WebSocket route: answers the upgrade (101, no sub-protocol, no
// extension), then returns; the reader loop goes on on the connection's io_context until
// reading or decoding fails ("Socket connected", "Read WS error"). Each decoded message whose
// Type is exactly "checkScript", "checkPhishing" or "checkImage" starts its check as a task of
// its own (an empty handler: nothing happens), with the sink of this connection. Pings get a
// pong with the same payload, a close frame the same code back; RFC 6455 faults close with
// 1002, invalid UTF-8 in a text message with 1007. Once the loop has ended and no check it
// started is still running, the connection is closed (with 1007 when the loop ended on a
// message that could not be decoded) and released.
[[nodiscard]] shell::OpenHandler makeSocketHandler(std::shared_ptr<const CheckHandlers> checks, SocketOptions options);

}  // namespace scamscope::protocol
