#pragma once
// What the HTTP layer hands to the WebSocket open handler once the handshake checks have
// passed: the TCP socket, already placed on the io_context the connection lives on, with
// nothing of it read beyond the upgrade request; and the Sec-WebSocket-Accept value of the
// 101 answer, which the handler sends (the request record has logged the same value).
#include <string>

#include "shell/write_queue.hpp"

namespace scamscope::shell {

struct UpgradedConnection {
  Socket socket;
  std::string acceptKey;
};

}  // namespace scamscope::shell
