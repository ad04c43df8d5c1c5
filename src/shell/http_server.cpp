#include "shell/http_server.hpp"

#include "platform/ascii.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <future>
#include <random>
#include <span>
#include <tuple>

#include "platform/log.hpp"
#include "platform/task_fault.hpp"
#include "shell/placement.hpp"
#include "shell/static_files.hpp"
#include "shell/upgraded_connection.hpp"
#include "shell/websocket_upgrade.hpp"

namespace scamscope::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto Await = asio::as_tuple(asio::use_awaitable);

// Request headers and bodies are accepted up to these sizes; larger ones get 431 / 413.
constexpr std::uint64_t MaxHeaderBytes = 1u << 20;
constexpr std::uint64_t MaxBodyBytes = 1u << 20;
// Files up to this size are read and sent with the headers in one write; larger ones go
// out with sendfile.
constexpr std::uint64_t InlineFileBytes = 64u << 10;
constexpr std::uint64_t SendfileChunk = 1u << 20;
// After an error answer that closes the connection, unread input is drained for this long
// (or this many bytes) before the close.
constexpr auto LingerTime = std::chrono::seconds(1);
constexpr std::uint64_t LingerBytes = 4u << 20;
// A request that failed with an unexpected fault is answered with this status.
constexpr unsigned FaultStatus = 580;

using platform::ascii::iequals;

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case.
void canonicalise(std::string& name) {
  bool up = true;
  for (char& c : name) {
    c = up ? platform::ascii::toUpper(c) : platform::ascii::toLower(c);
    up = c == '-';
  }
}

// Percent-decodes `s` once ("+" as a space when `plusIsSpace`); none for a bad escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = platform::ascii::hexValue(s[i + 1]);
      int lo = platform::ascii::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The members of one object field of a request record, kept per thread and reused, so that a
// busy thread stops allocating for them once its buffers have grown.
class TextMembers {
 public:
  // Empties the list. A request with unusually many or long headers leaves no large buffers
  // behind on the thread.
  void clear() {
    used_ = 0;
    if (slots_.size() > KeptSlots) {
      slots_.resize(KeptSlots);
      slots_.shrink_to_fit();
      views_ = {};
    }
    for (auto& [name, text] : slots_) {
      if (name.capacity() > KeptBytes) std::string().swap(name);
      if (text.capacity() > KeptBytes) std::string().swap(text);
    }
  }
  // The member named `name`, or none.
  std::string* find(std::string_view name) {
    for (std::size_t i = 0; i < used_; ++i)
      if (slots_[i].first == name) return &slots_[i].second;
    return nullptr;
  }
  // A new member, its name and text empty.
  std::pair<std::string, std::string>& add() {
    if (used_ == slots_.size()) slots_.emplace_back();
    auto& slot = slots_[used_++];
    slot.first.clear();
    slot.second.clear();
    return slot;
  }
  // Views of the members; valid until the next change.
  std::span<const platform::log::NamedText> views() {
    views_.clear();
    for (std::size_t i = 0; i < used_; ++i) views_.emplace_back(slots_[i].first, slots_[i].second);
    return views_;
  }

 private:
  static constexpr std::size_t KeptSlots = 64;
  static constexpr std::size_t KeptBytes = 16u << 10;
  std::vector<std::pair<std::string, std::string>> slots_;
  std::size_t used_ = 0;
  std::vector<platform::log::NamedText> views_;
};

// The query parameters: each name once, several values joined with ", ".
void fillQuery(TextMembers& out, std::string_view query) {
  out.clear();
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = percentDecode(part.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!name || !value) continue;
    if (std::string* text = out.find(*name)) {
      text->append(", ").append(*value);
    } else {
      auto& slot = out.add();
      slot.first = std::move(*name);
      slot.second = std::move(*value);
    }
  }
}

// Request headers left out of the `requestHeaders` of a request record (lower case).
constexpr std::array<std::string_view, 19> UnloggedHeaders = {
    "accept",       "accept-encoding", "cache-control", "pragma",      "connection",        "upgrade-insecure-requests",
    "x-real-ip",    "x-forwarded-for", "x-user-id",     "x-device-id", "x-client-app-name", "x-client-app-version",
    "x-session-id", "x-request-id",    "x-host",        "x-scheme",    "x-from-app",        "x-from-node",
    "x-user-agent"};

bool isUnlogged(std::string_view name) {
  for (auto h : UnloggedHeaders)
    if (iequals(h, name)) return true;
  return false;
}

// Credentials never reach the log: their values are replaced by this text.
constexpr std::string_view RedactedValue = "[redacted]";

bool isCredential(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie");
}

// Headers under their canonical names, several values joined with ", ". For request headers,
// the values of credential headers are redacted.
void fillHeaders(TextMembers& out, const HeaderList& headers, bool requestSide) {
  out.clear();
  thread_local std::string key;
  if (key.capacity() > (16u << 10)) std::string().swap(key);
  for (const auto& [name, rawValue] : headers) {
    if (requestSide && isUnlogged(name)) continue;
    const std::string_view value = requestSide && isCredential(name) ? RedactedValue : std::string_view(rawValue);
    key.assign(name);
    canonicalise(key);
    if (std::string* text = out.find(key)) {
      text->append(", ").append(value);
    } else {
      auto& slot = out.add();
      slot.first.assign(key);
      slot.second.assign(value);
    }
  }
}

// Identifiers for requests that bring none: a random prefix per process and a counter, as
// 32 hexadecimal digits.
struct RequestId {
  char text[32];
  [[nodiscard]] std::string_view view() const { return {text, sizeof text}; }
};

RequestId newRequestId() {
  static const std::uint64_t prefix = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  static constexpr char Hex[] = "0123456789abcdef";
  RequestId id;
  const std::uint64_t parts[2] = {prefix, counter.fetch_add(1, std::memory_order_relaxed) + 1};
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 16; ++i) id.text[p * 16 + i] = Hex[(parts[p] >> (60 - 4 * i)) & 0xF];
  return id;
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

bool statusHasNoBody(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

struct Routes {
  std::optional<std::filesystem::path> staticRoot;
  std::string socketPath;
  OpenHandler openHandler;
  RequestHandler fallback;
  RequestHandler priority;
  bool records = true;
  std::uint64_t maxBodyBytes = MaxBodyBytes;
};

// What went out for one request, for its record.
struct Sent {
  unsigned status = 0;
  HeaderList headers;  // as sent, Content-Length included
  std::uint64_t contentLength = 0;
};

// The response head: status line, headers, Content-Length and Connection as needed.
std::string responseHead(const HttpResponse& resp, std::uint64_t length, bool keepAlive, bool http10, Sent& sent) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, resp.status);
  head.append(num, end);
  head += ' ';
  head.append(reasonPhrase(resp.status));
  head.append("\r\n");
  sent.status = resp.status;
  sent.headers.reserve(resp.headers.size() + 2);
  bool haveLength = false;
  for (const auto& [name, value] : resp.headers) {
    if (iequals(name, "Connection")) continue;
    if (iequals(name, "Content-Length")) {
      haveLength = true;
      std::from_chars(value.data(), value.data() + value.size(), sent.contentLength);
    }
    head.append(name).append(": ").append(value).append("\r\n");
    sent.headers.emplace_back(name, value);
  }
  if (!haveLength && !statusHasNoBody(resp.status)) {
    auto [e, ec2] = std::to_chars(num, num + sizeof num, length);
    head.append("Content-Length: ").append(num, e).append("\r\n");
    sent.headers.emplace_back("Content-Length", std::string(num, e));
    sent.contentLength = length;
  }
  if (!keepAlive) {
    head.append("Connection: close\r\n");
  } else if (http10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends the answer; false when the connection cannot go on (write failed, file shorter than
// announced).
asio::awaitable<bool> sendResponse(tcp::socket& sock, HttpResponse& resp, bool headRequest, bool keepAlive, bool http10,
                                   std::string& scratch, Sent& sent) {
  bool withBody = !resp.headOnly && !headRequest && !statusHasNoBody(resp.status);
  FileCloser file;
  int fd = -1;
  std::uint64_t length = resp.body.size();
  if (resp.file) {
    length = resp.file->length;
    if (withBody) {
      if (resp.file->open) {
        fd = resp.file->open->fd();
      } else {
        fd = file.fd = ::open(resp.file->path.c_str(), O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0) {
        // It was there a moment ago: answer with an error rather than a body we cannot send.
        resp.status = 500;
        resp.headers.clear();
        resp.file.reset();
        resp.body.clear();
        length = 0;
        withBody = false;
      }
    }
  }
  std::string head = responseHead(resp, length, keepAlive, http10, sent);
  if (!withBody || length == 0) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), Await);
    co_return !ec;
  }
  if (!resp.file) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(resp.body)};
    auto [ec, n] = co_await asio::async_write(sock, bufs, Await);
    co_return !ec;
  }
  if (length <= InlineFileBytes) {
    scratch.resize(length);
    std::uint64_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, scratch.data() + got, length - got, static_cast<off_t>(resp.file->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(scratch.data(), got)};
    auto [ec, n] = co_await asio::async_write(sock, bufs, Await);
    co_return !ec && got == length;
  }
  {
    auto [ec, n] = co_await sock.async_send(asio::buffer(head), MSG_MORE, Await);
    if (ec) co_return false;
    if (n < head.size()) {
      auto [ec2, n2] = co_await asio::async_write(sock, asio::buffer(head.data() + n, head.size() - n), Await);
      if (ec2) co_return false;
    }
  }
  boost::system::error_code nbError;
  sock.native_non_blocking(true, nbError);
  if (nbError) co_return false;
  off_t offset = static_cast<off_t>(resp.file->offset);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    ssize_t n = ::sendfile(sock.native_handle(), fd, &offset, std::min(remaining, SendfileChunk));
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, Await);
    if (ec) co_return false;
  }
  co_return true;
}

// Parses one request straight into an HttpRequest. (Beast's own message container caps a
// single header value at 64 KiB and throws beyond it; here the only limit is the parser's
// header_limit over the whole head.)
class RequestParser final : public http::basic_parser<true> {
 public:
  HttpRequest req;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    req.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    if (length) req.body.reserve(static_cast<std::size_t>(*length));  // within the body limit
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Fills path and query from the target; false when the target is not a usable path.
bool splitTarget(HttpRequest& req) {
  std::string_view target = req.target;
  // absolute-form: drop scheme and authority
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (auto hash = rawPath.find('#'); hash != std::string_view::npos) rawPath = rawPath.substr(0, hash);
  auto decoded = percentDecode(rawPath, false);
  if (!decoded || (!rawPath.starts_with("/") && rawPath != "*")) return false;
  req.path = std::move(*decoded);
  return true;
}

void writeRecord(const HttpRequest& req, const Sent& sent, Clock::time_point arrival, RecordNote note) {
  thread_local TextMembers requestHeaders, requestData, responseHeaders;
  const bool withRequestId = req.hasHeader("X-Request-ID");
  const RequestId generated = withRequestId ? RequestId{} : newRequestId();
  const std::string_view xhost = req.header("X-Host");
  platform::log::RequestRecord r;
  r.clientIp = withRequestId ? req.header("X-Real-IP") : std::string_view(req.peerIp);
  r.fromApp = req.header("X-From-App");
  r.fromNode = req.header("X-From-Node");
  r.userId = req.header("X-User-ID");
  r.deviceId = req.header("X-Device-ID");
  r.clientAppName = req.header("X-Client-App-Name");
  r.clientAppVersion = req.header("X-Client-App-Version");
  r.sessionId = req.header("X-Session-ID");
  r.requestId = withRequestId ? req.header("X-Request-ID") : generated.view();
  r.host = xhost.empty() ? req.header("Host") : xhost;
  r.scheme = "http";
  r.proto = req.version == 10 ? "1.0" : "1.1";
  r.method = req.method;
  r.path = req.path;
  fillHeaders(requestHeaders, req.headers, true);
  r.requestHeaders = requestHeaders.views();
  fillQuery(requestData, req.query);
  r.requestData = requestData.views();
  r.usedTime = std::chrono::duration<double, std::milli>(Clock::now() - arrival).count();
  r.responseCode = sent.status;
  fillHeaders(responseHeaders, sent.headers, false);
  r.responseHeaders = responseHeaders.views();
  r.responseDataLength = sent.contentLength;
  platform::log::Fields extra;
  extra.reserve(note.pairs.size() + 1);
  extra.push_back({"type", std::move(note.type)});
  for (auto& [k, v] : note.pairs) extra.push_back({std::move(k), std::move(v)});
  platform::log::requestRecord(r, extra);
}

// A short answer of the HTTP layer itself (bad request, too large), then the connection closes.
asio::awaitable<void> sendPlainAndClose(tcp::socket& sock, unsigned status) {
  std::string body = std::to_string(status) + " " + std::string(reasonPhrase(status));
  std::string text = "HTTP/1.1 " + body +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(sock, asio::buffer(text), Await);
  // Read what the client still sends for a moment, so that closing with unread bytes does
  // not reset the connection before the client has read the answer.
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(sock.get_executor(), LingerTime);
  timer.async_wait([&sock](boost::system::error_code ec) {
    boost::system::error_code e;
    if (!ec) sock.cancel(e);
  });
  std::array<char, 16384> discard;
  for (std::uint64_t total = 0; total < LingerBytes;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(discard), Await);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

struct Shared {
  std::shared_ptr<const Routes> routes;
  platform::IoPool* pool = nullptr;  // set before the first connection is accepted
};

asio::awaitable<void> serveConnection(tcp::socket sock, std::shared_ptr<Shared> shared) {
  const Routes& routes = *shared->routes;
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string peerIp;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    peerIp = addr.to_string();
  }
  beast::flat_buffer buffer;
  std::string scratch;
  for (;;) {
    RequestParser parser;
    parser.header_limit(MaxHeaderBytes);
    parser.body_limit(routes.maxBodyBytes);
    boost::system::error_code readError;
    std::tie(readError, std::ignore) = co_await http::async_read_header(sock, buffer, parser, Await);
    if (!readError && !parser.is_done()) {
      if (iequals(parser.req.header("Expect"), "100-continue")) {
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(Continue), Await);
        if (wec) co_return;
      }
      std::tie(readError, std::ignore) = co_await http::async_read(sock, buffer, parser, Await);
    }
    if (readError) {
      static const auto& httpErrors = make_error_code(http::error::end_of_stream).category();
      if (readError == http::error::header_limit) {
        co_await sendPlainAndClose(sock, 431);
      } else if (readError == http::error::body_limit) {
        co_await sendPlainAndClose(sock, 413);
      } else if (&readError.category() == &httpErrors && readError != http::error::end_of_stream &&
                 readError != http::error::partial_message) {
        co_await sendPlainAndClose(sock, 400);
      }
      co_return;
    }
    const auto arrival = Clock::now();
    const bool keepAlive = parser.keep_alive();
    HttpRequest req = std::move(parser.req);
    req.peerIp = peerIp;
    if (!splitTarget(req)) {
      co_await sendPlainAndClose(sock, 400);
      co_return;
    }
    const bool headRequest = req.method == "HEAD";

    HttpResponse resp;
    bool answered = false;
    bool sentAnything = false;
    std::string triedPath;
    std::optional<std::string> fault;
    Sent sent;
    try {
      if (routes.priority) {
        if (auto r = routes.priority(req)) {
          resp = std::move(*r);
          answered = true;
        }
      }
      if (!answered && routes.staticRoot) {
        StaticLookup look = lookupStatic(*routes.staticRoot, req);
        triedPath = std::move(look.triedPath);
        if (look.answer) {
          resp = std::move(*look.answer);
          answered = true;
        }
      }
      if (!answered && routes.openHandler && req.path == routes.socketPath) {
        boost::system::error_code avError;
        bool pending = buffer.size() > 0 || sock.available(avError) > 0;
        if (auto refusal = checkHandshake(req, pending)) {
          if (refusal->status == 0) {
            if (routes.records && platform::log::infoEnabled())
              writeRecord(req, sent, arrival, {"WSOPEN", {{"message", std::string(refusal->reason)}}});
            boost::system::error_code ignored;
            sock.close(ignored);
            co_return;
          }
          resp = refusalResponse(*refusal);
          resp.record = RecordNote{"WSOPEN", {{"message", std::string(refusal->reason)}}};
          answered = true;
        } else {
          const std::string accept = acceptKey(upgradeKey(req));
          sent.status = 101;
          sent.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-Websocket-Accept", accept}};
          if (routes.records && platform::log::infoEnabled()) writeRecord(req, sent, arrival, {"WSOPEN", {{"message", "OK"}}});
          // The open handler owns the connection from here on and runs for its whole life.
          // It runs as a task of its own, so that this task's frame and buffers are not kept
          // alive beside every open WebSocket, on the context shell/placement.hpp chooses.
          auto placed = placeUpgraded(std::move(sock), *shared->pool);
          if (!placed) {
            platform::log::error("Read WS error", {{"err", placed.error().message()}});
            co_return;
          }
          auto executor = placed->get_executor();
          auto conn = std::make_unique<UpgradedConnection>(UpgradedConnection{std::move(*placed), accept});
          asio::co_spawn(executor, routes.openHandler(std::move(conn)), platform::LogFault());
          co_return;
        }
      }
      if (!answered && routes.fallback) {
        if (auto r = routes.fallback(req)) {
          resp = std::move(*r);
          answered = true;
        }
      }
      if (!answered) {
        resp = HttpResponse{};
        resp.status = 404;
        if (req.path != "/favicon.ico") resp.record = RecordNote{"FAIL", {{"file", triedPath}}};
      }
      sentAnything = true;
      bool ok = co_await sendResponse(sock, resp, headRequest, keepAlive, req.version == 10, scratch, sent);
      if (resp.record && routes.records && platform::log::infoEnabled()) writeRecord(req, sent, arrival, std::move(*resp.record));
      if (!ok || !keepAlive) {
        boost::system::error_code ignored;
        if (ok) sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    if (!fault) continue;
    platform::log::serverError(*fault);
    if (!sentAnything && sock.is_open()) {
      HttpResponse panic;
      panic.status = FaultStatus;
      sent = Sent{};
      co_await sendResponse(sock, panic, headRequest, false, req.version == 10, scratch, sent);
    }
    if (routes.records && platform::log::infoEnabled()) writeRecord(req, sent, arrival, {"PANIC", {{"error", *fault}}});
    co_return;
  }
}

bool isResourceShortage(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::not_enough_memory || ec == boost::system::errc::no_buffer_space;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    asio::io_context& ctx = placeAccepted(*shared->pool);
    auto [ec, sock] = co_await acceptor->async_accept(ctx, Await);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (!isResourceShortage(ec)) continue;  // the peer gave up before we took it
      // Out of descriptors or memory: wait a little, as the shortage may pass.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      platform::log::error("accept error", {{"err", ec.message()}});
      asio::steady_timer timer(acceptor->get_executor(), backoff);
      co_await timer.async_wait(Await);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    asio::co_spawn(ctx, serveConnection(std::move(sock), shared), platform::LogFault());
  }
}

// "9000" -> ("", 9000); "127.0.0.1:0"; "[::1]:8080"; ":9000".
boost::system::error_code parseListen(std::string_view address, std::string& host, std::uint16_t& port) {
  std::string text(address);
  if (text.find(':') == std::string::npos) text = ":" + text;
  auto colon = text.rfind(':');
  host = text.substr(0, colon);
  std::string_view portText = std::string_view(text).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || value > 65535)
    return make_error_code(boost::system::errc::invalid_argument);
  port = static_cast<std::uint16_t>(value);
  return {};
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

struct HttpServer::Impl {
  explicit Impl(platform::IoPool& p) : pool(p) {}
  platform::IoPool& pool;
  Routes routes;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string bound;
};

HttpServer::HttpServer(platform::IoPool& pool) : impl_(std::make_unique<Impl>(pool)) {}

HttpServer::~HttpServer() { close(); }

void HttpServer::setStaticRoot(std::filesystem::path absoluteRoot) {
  impl_->routes.staticRoot = std::move(absoluteRoot);
}

void HttpServer::setSocketRoute(std::string path, OpenHandler handler) {
  impl_->routes.socketPath = std::move(path);
  impl_->routes.openHandler = std::move(handler);
}

void HttpServer::setFallback(RequestHandler handler) { impl_->routes.fallback = std::move(handler); }
void HttpServer::setPriorityHandler(RequestHandler handler) { impl_->routes.priority = std::move(handler); }

void HttpServer::setRequestRecords(bool on) { impl_->routes.records = on; }

void HttpServer::setMaxBodyBytes(std::uint64_t limit) { impl_->routes.maxBodyBytes = limit; }

boost::system::error_code HttpServer::listen(std::string_view address) {
  if (impl_->acceptor) return make_error_code(boost::system::errc::already_connected);
  std::string host;
  std::uint16_t port = 0;
  if (auto ec = parseListen(address, host, port)) return ec;
  asio::io_context& ctx = impl_->pool.main();
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (host.empty()) {
    endpoints = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoints = {tcp::endpoint(addr, port)};
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) return make_error_code(boost::system::errc::address_not_available);
  }
  auto acceptor = std::make_shared<tcp::acceptor>(ctx);
  boost::system::error_code firstError;
  for (const auto& ep : endpoints) {
    ec.clear();
    acceptor->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
      acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(tcp::socket::max_listen_connections, ec);
    if (!ec) break;
    if (!firstError) firstError = ec;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    // "every local address": without IPv6 the IPv4 wildcard is the next best; any other
    // failure (port taken, not permitted) is the answer.
    if (!(host.empty() && ep.address().is_v6() && ec == boost::system::errc::address_family_not_supported)) break;
  }
  if (!acceptor->is_open()) return firstError ? firstError : ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) return ec;
  impl_->port = local.port();
  impl_->bound = local.address().to_string();
  impl_->acceptor = acceptor;
  impl_->shared->routes = std::make_shared<const Routes>(impl_->routes);
  impl_->shared->pool = &impl_->pool;
  asio::co_spawn(ctx, acceptLoop(acceptor, impl_->shared), platform::LogFault());
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::boundAddress() const { return impl_->bound; }

void HttpServer::close() {
  auto acceptor = impl_->acceptor;
  if (!acceptor) return;
  asio::io_context& ctx = impl_->pool.main();
  auto doClose = [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  };
  if (ctx.get_executor().running_in_this_thread() || ctx.stopped()) {
    doClose();
    return;
  }
  // The acceptor belongs to the main context: close it there and wait (bounded, in case that
  // context is no longer being run).
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(ctx, [doClose, done] {
    doClose();
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) doClose();
}

}  // namespace scamscope::shell
