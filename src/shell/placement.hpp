#pragma once
// Which io thread a connection runs on: the one place that decides it, for the accept loop
// and for the WebSocket upgrade.
//   - An accepted connection is served on IoPool::next(): plain HTTP connections share the
//     threads in turns of IoPool::ConnectionsPerTurn.
//   - At a WebSocket upgrade the connection moves to IoPool::nextSpread() (one by one over
//     all threads): its descriptor is released from the accepting context and registered on
//     that one, as a Socket bound to the context's own executor.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "platform/io_pool.hpp"
#include "shell/write_queue.hpp"

namespace scamscope::shell {

// The context a newly accepted connection is served on.
[[nodiscard]] boost::asio::io_context& placeAccepted(platform::IoPool& pool);

// `sock`, upgraded to a WebSocket, on the context it lives on from now on; the error when its
// descriptor cannot be moved (the connection is then closed).
[[nodiscard]] boost::system::result<Socket> placeUpgraded(boost::asio::ip::tcp::socket sock, platform::IoPool& pool);

}  // namespace scamscope::shell
