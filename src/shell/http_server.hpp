#pragma once
// The HTTP/1.1 listener: one coroutine per connection on a context of the IoPool, routing
// (static files, the WebSocket route, extra handlers, else 404), request records and the
// WebSocket handshake checks. Beast stays inside the .cpp files.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_pool.hpp"

namespace scamscope::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How long a client may take (as nginx's client_header_timeout, client_body_timeout and
// keepalive_timeout); a connection that passes a limit is closed without an answer.
struct HttpTimeLimits {
  std::chrono::milliseconds head = std::chrono::seconds(60);  // the whole head; also each gap in a body
  std::chrono::milliseconds idle = std::chrono::seconds(75);  // before the next request of a kept-alive connection
};

struct HttpRequest {
  std::string method;     // "GET", "HEAD", ...
  std::string target;     // as sent: path and query
  std::string path;       // the URL path, percent-decoded once
  std::string query;      // raw query, without "?"
  unsigned version = 11;  // 10 or 11
  HeaderList headers;     // in the order received
  std::string body;
  std::string peerIp;  // without port
  // First value of the header `name` (matched ignoring case), or empty.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

// A request record to write once the answer has gone out: `type` ("STATIC", "FAIL", ...) and
// the kind's own pairs (e.g. {"file", path}).
struct RecordNote {
  std::string type;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// A file descriptor opened for reading, closed when the last reference goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;  // Content-Length is added by the server from the body or file part
  std::string body;
  // When set, the body is this byte range of the file, read from disk while sending.
  struct FilePart {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The file, when the lookup has it open already (saves opening it a second time); else
    // the server opens `path`.
    std::shared_ptr<const OpenFile> open;
  };
  std::optional<FilePart> file;
  bool headOnly = false;             // HEAD: headers (with the Content-Length given) but no body
  std::optional<RecordNote> record;  // none: no request record
};

// The connection handed to the open handler after the handshake checks passed: the TCP socket,
// placed on the context it lives on (shell/placement.hpp), and the Sec-WebSocket-Accept value
// of the 101 answer, which the handler sends (shell/ws_session.hpp does). Defined in
// shell/upgraded_connection.hpp. The handler runs as a task of its own on the connection's
// context and owns the connection from then on; the WSOPEN record (with the same accept value)
// has been written before it is called.
struct UpgradedConnection;
using OpenHandler = std::function<boost::asio::awaitable<void>(std::unique_ptr<UpgradedConnection>)>;

// A handler for requests that neither the static root nor the WebSocket route answered;
// returns nothing to decline (then 404).
using RequestHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// Requests are read with no time limit, heads up to 1 MiB (else 431) and bodies up to 1 MiB
// (else 413); a request that cannot be parsed gets 400. These answers close the connection.
// Routing: static root, then the WebSocket route (handshake checks of websocket_upgrade.hpp),
// then the fallback, else 404 (with a FAIL record naming the path the static lookup tried,
// none for "/favicon.ico"). An exception while one request is handled ends that request
// only: 580 when nothing has been sent yet, a serverError record and a PANIC record.
class HttpServer {
 public:
  explicit HttpServer(platform::IoPool& pool);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes; set before listen(), never changed afterwards.
  void setStaticRoot(std::filesystem::path absoluteRoot);
  void setSocketRoute(std::string path, OpenHandler handler);
  void setFallback(RequestHandler handler);
  // Asked before the static root (a route no file may shadow, such as a health check);
  // returns nothing to decline.
  void setPriorityHandler(RequestHandler handler);
  // Whether request records are written (the service: yes; tools may turn them off).
  void setRequestRecords(bool on);
  // The largest request body read (default 1 MiB); a larger one gets 413.
  void setMaxBodyBytes(std::uint64_t limit);
  // Time limits of reading requests (an upgraded WebSocket has none).
  void setTimeLimits(HttpTimeLimits limits);
  // Stops accepting while fewer than this share of the descriptor limit is free (default 10%),
  // so that open connections can still reach the model; accepting resumes as they free.
  void setDescriptorReserve(double share);

  // Opens the listener ("9000", ":9000", "127.0.0.1:0", "[::1]:8080"); the error when it
  // cannot be opened. Accepting starts at once on the pool's contexts.
  [[nodiscard]] boost::system::error_code listen(std::string_view address);
  // The bound port and address, once listening.
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string boundAddress() const;
  // Closes the listener; connections already accepted go on.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scamscope::shell
