#pragma once
// What the HTTP layer hands to the WebSocket open handler once the handshake checks have
// passed: the TCP socket, with nothing of it read beyond the upgrade request, and that
// request, not yet answered. The handler accepts it (websocket::stream accept(request)) and
// owns the socket from then on.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace scamscope::shell {

struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace scamscope::shell
