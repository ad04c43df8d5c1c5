#pragma once
// Reading one HTTP/1.1 request off a connection, with its limits: a head over 1 MiB is
// answered 431, a body over the route's limit 413, anything that cannot be parsed 400. There is
// no time limit. Beast's parser stays in the .cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/result.hpp>

#include "shell/http_server.hpp"

namespace scamscope::shell {

// Request heads and bodies are accepted up to these sizes (the body limit is the default of
// HttpServer::setMaxBodyBytes).
constexpr std::uint64_t MaxHeaderBytes = 1u << 20;
constexpr std::uint64_t MaxBodyBytes = 1u << 20;

struct IncomingRequest {
  HttpRequest request;  // path and query split from the target; peerIp not set
  bool keepAlive = false;
};

// Reads the next request from `sock` (bytes after it stay in `buffer`); "Expect:
// 100-continue" is answered before the body is read. Fails with the read's error, which
// answerStatusFor() turns into the answer.
[[nodiscard]] boost::asio::awaitable<boost::system::result<IncomingRequest>> readRequest(
    boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buffer, std::uint64_t maxBodyBytes);

// The status a failed read is answered with before the connection closes: 431 (head too
// large), 413 (body too large), 400 (not a request, or a target that is no usable path); 0
// when the connection just ends (closed by the peer between or inside requests, a socket error).
[[nodiscard]] unsigned answerStatusFor(const boost::system::error_code& readError);

// Percent-decodes `s` once ("+" as a space when `plusIsSpace`); none for a bad escape.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace scamscope::shell
