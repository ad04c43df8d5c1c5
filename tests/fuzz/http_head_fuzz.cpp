// The HTTP request reader on any bytes a client may send, pipelined requests included: read
// at once and in pieces of sizes taken from the input, it gives the same requests and the same
// final failure; every request it gives has a token method, version 1.0 or 1.1, a path that is
// "/..." or "*", header names that are tokens and values without CR, LF or NUL and without
// surrounding blanks, a body within the limit, and framing by RFC 9112 (one Host in HTTP/1.1,
// no transfer coding but chunked, never beside Content-Length); every failure maps to 0, 400,
// 413, 431 or 501.
// The reader runs on one end of a socketpair, as it runs on a TCP connection.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request_reader.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using scamscope::shell::IncomingRequest;

constexpr std::uint64_t BodyLimit = 256;  // small, so that 413 is within reach
constexpr int MaxRequests = 8;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "http_head fuzz: %s\n  input: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

struct Outcome {
  std::vector<IncomingRequest> requests;
  boost::system::error_code error;  // of the read that ended the connection
};

asio::awaitable<void> readAll(tcp::socket& sock, Outcome& out) {
  boost::beast::flat_buffer buffer;
  scamscope::shell::ReadDeadline deadline(sock);
  for (int i = 0; i < MaxRequests; ++i) {
    auto got = co_await scamscope::shell::readRequest(sock, buffer, BodyLimit, scamscope::shell::HttpTimeLimits{},
                                                      i > 0, deadline);
    if (!got) {
      out.error = got.error();
      co_return;
    }
    out.requests.push_back(std::move(*got));
    if (!out.requests.back().keepAlive) co_return;
  }
}

// Writes `input` in `pieces` (cycled; all at once when empty), letting the reader run between
// them, then ends the sending side.
asio::awaitable<void> writeAll(tcp::socket& sock, std::string_view input, const std::vector<std::size_t>& pieces) {
  for (std::size_t at = 0, p = 0; at < input.size(); ++p) {
    const std::size_t n = pieces.empty() ? input.size() - at : std::min(pieces[p % pieces.size()], input.size() - at);
    co_await asio::async_write(sock, asio::buffer(input.substr(at, n)), asio::use_awaitable);
    at += n;
    for (int k = 0; k < 4; ++k) co_await asio::post(sock.get_executor(), asio::use_awaitable);
  }
  sock.shutdown(tcp::socket::shutdown_send);
}

Outcome run(std::string_view input, const std::vector<std::size_t>& pieces) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", "");
  asio::io_context ctx;
  tcp::socket server(ctx), client(ctx);
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);
  Outcome out;
  std::exception_ptr fault;
  const auto keep = [&fault](const std::exception_ptr& e) {
    if (e && !fault) fault = e;
  };
  asio::co_spawn(ctx, readAll(server, out), [&](std::exception_ptr e) {
    keep(e);
    server.close();  // a writer still sending fails instead of waiting
  });
  asio::co_spawn(ctx, writeAll(client, input, pieces), [&](std::exception_ptr e) {
    // The reader may stop early and close; a write that fails then is expected.
    (void)e;
  });
  ctx.run();
  if (fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      fail((std::string("the reader threw: ") + e.what()).c_str(), input);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void checkRequest(const IncomingRequest& in, std::string_view input) {
  const auto& r = in.request;
  if (!isToken(r.method)) fail("a method that is not a token", input);
  if (r.version != 10 && r.version != 11) fail("a version other than 1.0 or 1.1", input);
  if (r.path.empty() || (r.path[0] != '/' && r.path != "*")) fail("a path that is neither /... nor *", input);
  for (const auto& [name, value] : r.headers) {
    if (!isToken(name)) fail("a header name that is not a token", input);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      fail("CR, LF or NUL in a value", input);
    if (!value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
      fail("blanks around a value", input);
  }
  if (r.body.size() > BodyLimit) fail("a body over the limit", input);
  // Framing by RFC 9112: no transfer coding but chunked, never beside Content-Length, and one
  // Host in HTTP/1.1.
  std::size_t hosts = 0;
  for (const auto& [name, value] : r.headers) hosts += iequals(name, "Host") ? 1 : 0;
  if (r.version == 11 && hosts != 1) fail("an HTTP/1.1 request without exactly one Host", input);
  if (r.hasHeader("Transfer-Encoding")) {
    if (r.hasHeader("Content-Length")) fail("Transfer-Encoding beside Content-Length", input);
    for (const auto& [name, value] : r.headers)
      if (iequals(name, "Transfer-Encoding") && !iequals(value, "chunked"))
        fail("a transfer coding other than chunked", input);
  }
}

bool sameRequest(const IncomingRequest& a, const IncomingRequest& b) {
  const auto &x = a.request, &y = b.request;
  return a.keepAlive == b.keepAlive && x.method == y.method && x.target == y.target && x.path == y.path &&
         x.query == y.query && x.version == y.version && x.headers == y.headers && x.body == y.body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::size_t> pieces;
  for (std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n)
    pieces.push_back(fdp.ConsumeIntegralInRange<std::size_t>(1, 64));
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  const Outcome whole = run(input, {});
  for (const auto& r : whole.requests) checkRequest(r, input);
  if (whole.requests.size() < MaxRequests) {
    const unsigned status = scamscope::shell::answerStatusFor(whole.error);
    if (status != 0 && status != 400 && status != 413 && status != 431 && status != 501)
      fail(("a failure mapped to status " + std::to_string(status) + ": " + whole.error.message()).c_str(), input);
  }
  if (!pieces.empty()) {
    const Outcome split = run(input, pieces);
    if (split.requests.size() != whole.requests.size()) fail("a different number of requests when split", input);
    for (std::size_t i = 0; i < whole.requests.size(); ++i)
      if (!sameRequest(split.requests[i], whole.requests[i])) fail("a different request when split", input);
    // Beast checks the bytes of a head that never ends (bare LFs, a bad byte in its last line)
    // only as far as they have arrived when it looks: read whole such a head may get 400 where
    // read in pieces it ends with the connection (0). Both refuse it; only that pair is let be.
    const unsigned a = scamscope::shell::answerStatusFor(whole.error),
                   b = scamscope::shell::answerStatusFor(split.error);
    if (a != b && !((a == 400 && b == 0) || (a == 0 && b == 400)))
      fail(("a different failure when split: " + split.error.message() + " against " + whole.error.message()).c_str(),
           input);
  }
  return 0;
}
