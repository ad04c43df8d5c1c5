#include "protocol/socket.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/log.hpp"
#include "protocol/message.hpp"
#include "protocol/result_encoder.hpp"
#include "shell/upgraded_connection.hpp"
#include "shell/write_queue.hpp"
#include "shell/ws_frame.hpp"

namespace scamscope::protocol {
namespace asio = boost::asio;
using namespace scamscope::shell;  // the connection, its frames and its write queue
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto Await = asio::as_tuple(asio::use_awaitable);

// Bytes read from a socket in one go. The buffer is per thread: a connection copies what it
// has not consumed before it waits again, so an idle connection holds no read buffer.
constexpr std::size_t ReadChunk = 64 * 1024;
thread_local std::array<char, ReadChunk> readScratch;

// How long, and for how many bytes, a closing connection waits for its peer to close.
constexpr auto LingerTime = std::chrono::seconds(2);
constexpr std::size_t LingerBytes = 1 << 20;
// How long a pong may wait behind other writes.
constexpr auto PongTimeLimit = std::chrono::seconds(1);
// Reads in a row before a busy connection yields its thread.
constexpr int ReadRounds = 16;

// Plain operator new: allocations of exactly the size asked for.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept { return true; }
};

// Completion of the connection's own tasks: a fault is logged, never dropped.
void logFault(std::exception_ptr fault) {
  if (!fault) return;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    platform::log::error("socket task failed", {{"err", std::string(e.what())}});
  } catch (...) {
    platform::log::error("socket task failed", {{"err", "unknown exception"}});
  }
}

std::string base64(const unsigned char* p, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? alphabet[v & 63] : '=';
  }
  return out;
}

// Sec-WebSocket-Accept for a client key (RFC 6455 section 4.2.2).
std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// One open WebSocket connection. Lives on the io_context of its socket; everything here is
// touched only there. Owned by its reader loop, by the checks it started (through their
// sink) and by writes still under way.
class Connection final : public checks::ResultSink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<const CheckHandlers> checks, std::uint64_t maxMessageBytes)
      : socket_(std::move(socket)), queue_(socket_), reader_(maxMessageBytes), checks_(std::move(checks)) {}

  // Runs the reader loop: reads, decodes and dispatches until reading or decoding fails.
  void start();
  [[nodiscard]] Socket::executor_type executor() { return socket_.get_executor(); }

  asio::awaitable<error_code> send(checks::CheckResult result) override {
    std::string frame = ws::textFrame(encodeResult(result));
    std::shared_ptr<Connection> self = shared_from_this();
    if (self->socket_.get_executor().running_in_this_thread()) co_return co_await self->queue_.send(std::move(frame));
    // A check that resumed on another thread hops to the connection's own.
    co_return co_await asio::co_spawn(self->socket_.get_executor(), sendHere(self, std::move(frame)), asio::use_awaitable);
  }

 private:
  static asio::awaitable<error_code> sendHere(std::shared_ptr<Connection> self, std::string frame) {
    co_return co_await self->queue_.send(std::move(frame));
  }

  void waitReadable();
  void readAvailable();
  void endLoop(std::string error);
  // Handles the events in `data` from `pos` on; false once the loop must end (`error` set).
  bool consume(std::string_view data, std::size_t& pos, std::string& error);
  void dispatch(Message message);
  void answerPing(std::string_view payload);
  void failConnection(std::uint16_t code);
  void closeAfterWrite(std::string frame);
  void taskEnded();
  void releaseWhenIdle();
  static asio::awaitable<void> linger(std::shared_ptr<Connection> self);

  Socket socket_;
  WriteQueue queue_;
  ws::FrameReader reader_;
  std::shared_ptr<const CheckHandlers> checks_;
  std::uint64_t pongsQueued_ = 0, pongsWritten_ = 0;
  std::size_t inFlight_ = 0;
  bool readerDone_ = false;
  bool released_ = false;
  bool peerGone_ = false;  // the read failed: nothing more to say to the peer
  // Sent once the checks have ended, when the loop ended on a message that could not be decoded.
  std::optional<std::uint16_t> closeCodeAtRelease_;
};

void Connection::start() {
  // Writes under way keep the connection; the queue's callbacks below then use `this`.
  queue_.setOwner(weak_from_this());
  platform::log::info("Socket connected");
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return endLoop(ec.message());
  readAvailable();
}

void Connection::waitReadable() {
  // An idle connection holds only this wait: no read buffer, no coroutine frame. Its handler
  // gets a block of its own size (Asio's recycling allocator would hand it any larger block
  // the thread freed last, such as the upgrade's coroutine frame).
  socket_.async_wait(Socket::wait_read,
                     asio::bind_allocator(ExactAllocator<void>(), [self = shared_from_this()](error_code ec) {
                       if (self->readerDone_) return;
                       if (ec) {
                         self->peerGone_ = true;
                         return self->endLoop(ec.message());
                       }
                       self->readAvailable();
                     }));
}

void Connection::readAvailable() {
  for (int round = 0; round < ReadRounds; ++round) {
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(readScratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
    if (ec) {
      peerGone_ = true;
      return endLoop(ec == asio::error::eof ? ws::closeText(1006, "unexpected EOF") : ec.message());
    }
    // The frame reader takes every byte (a partial header included), so nothing of the
    // scratch buffer needs keeping.
    std::size_t pos = 0;
    std::string error;
    bool open = consume(std::string_view(readScratch.data(), n), pos, error);
    if (!open) return endLoop(std::move(error));
  }
  // A peer that keeps sending lets the other connections of this thread have their turn.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->readerDone_) self->readAvailable();
  });
}

void Connection::endLoop(std::string error) {
  if (readerDone_) return;
  platform::log::error("Read WS error", {{"err", std::move(error)}});
  readerDone_ = true;
  releaseWhenIdle();
}

bool Connection::consume(std::string_view data, std::size_t& pos, std::string& error) {
  using Kind = ws::FrameReader::Event::Kind;
  for (;;) {
    ws::FrameReader::Event ev = reader_.next(data, pos);
    switch (ev.kind) {
      case Kind::none:
        return true;
      case Kind::message: {
        DecodeOutcome decoded = decodeMessage(ev.payload);
        if (!decoded.ok()) {
          error = std::move(decoded.error);
          closeCodeAtRelease_ = ws::CloseBadPayload;
          return false;
        }
        dispatch(std::move(decoded.message));
        break;
      }
      case Kind::ping:
        answerPing(ev.payload);
        break;
      case Kind::pong:
        break;
      case Kind::close: {
        error = ws::closeText(ev.code, ev.text);
        std::optional<std::uint16_t> echo;
        if (ev.hasCode) echo = ev.code;
        closeAfterWrite(ws::closeFrame(echo));
        return false;
      }
      case Kind::fail:
        error = std::move(ev.text);
        failConnection(ev.code);
        return false;
    }
  }
}

void Connection::answerPing(std::string_view payload) {
  // Goes out between whole messages, never inside one. A pong stuck behind writes that the
  // peer does not take fails the connection after PongTimeLimit.
  const std::uint64_t index = ++pongsQueued_;
  const bool waits = queue_.busy();
  queue_.queue(ws::pongFrame(payload), [this](error_code) { ++pongsWritten_; });
  if (!waits) return;
  auto self = shared_from_this();
  auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), PongTimeLimit);
  timer->async_wait([self, timer, index](error_code ec) {
    if (ec || self->pongsWritten_ >= index) return;
    self->peerGone_ = true;
    self->endLoop("websocket: pong not written within 1 s");
    error_code ignored;
    self->socket_.close(ignored);
  });
}

void Connection::failConnection(std::uint16_t code) { closeAfterWrite(ws::closeFrame(code)); }

void Connection::closeAfterWrite(std::string frame) {
  // Nothing follows a close frame: the peer sees the end of the stream right after it.
  queue_.queueLast(std::move(frame), [this](error_code) {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  });
}

asio::awaitable<void> runCheck(CheckHandlers::Check check, std::string argument, std::shared_ptr<checks::ResultSink> sink) {
  co_await check(std::move(argument), std::move(sink));
}

void Connection::dispatch(Message message) {
  const CheckHandlers::Check* check = nullptr;
  std::string* argument = nullptr;
  if (message.Type == "checkScript") {
    check = &checks_->checkText;
    argument = &message.Text;
  } else if (message.Type == "checkPhishing") {
    check = &checks_->checkUrl;
    argument = &message.Url;
  } else if (message.Type == "checkImage") {
    check = &checks_->checkImg;
    argument = &message.ImageData;
  }
  if (!check || !*check) return;
  ++inFlight_;
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), runCheck(*check, std::move(*argument), self),
                 [self](std::exception_ptr fault) {
                   if (fault) {
                     try {
                       std::rethrow_exception(fault);
                     } catch (const std::exception& e) {
                       platform::log::error("check task failed", {{"err", std::string(e.what())}});
                     } catch (...) {
                       platform::log::error("check task failed", {{"err", "unknown exception"}});
                     }
                   }
                   self->taskEnded();
                 });
}

void Connection::taskEnded() {
  --inFlight_;
  releaseWhenIdle();
}

void Connection::releaseWhenIdle() {
  if (!readerDone_ || inFlight_ != 0 || released_) return;
  released_ = true;
  if (closeCodeAtRelease_ && !queue_.closed()) closeAfterWrite(ws::closeFrame(*closeCodeAtRelease_));
  // Once everything queued has gone out (or failed) the socket is closed; the last owner
  // frees the connection.
  queue_.afterAll([this](error_code ec) {
    error_code ignored;
    if (peerGone_ || ec) {
      socket_.close(ignored);
      return;
    }
    socket_.shutdown(Socket::shutdown_send, ignored);
    asio::co_spawn(executor(), linger(shared_from_this()), logFault);
  });
}

asio::awaitable<void> Connection::linger(std::shared_ptr<Connection> self) {
  // Reads (and drops) what the peer still sends until it closes, for a bounded time, so that
  // closing with unread bytes does not reset the connection before the peer has read ours.
  asio::steady_timer timer(self->socket_.get_executor(), LingerTime);
  timer.async_wait([self](error_code ec) {
    error_code ignored;
    if (!ec) self->socket_.close(ignored);
  });
  error_code ec;
  for (std::size_t total = 0; !ec && total < LingerBytes;) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await self->socket_.async_read_some(asio::buffer(readScratch), Await);
    total += n;
  }
  timer.cancel();
  self->socket_.close(ec);
}

asio::awaitable<void> openSocket(std::shared_ptr<const CheckHandlers> checks, SocketOptions options,
                                 std::unique_ptr<UpgradedConnection> upgraded) {
  const auto& req = upgraded->request;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer += acceptKey(req[boost::beast::http::field::sec_websocket_key]);
  answer += "\r\n\r\n";
  tcp::socket socket = std::move(upgraded->socket);
  upgraded.reset();  // the upgrade request is not needed any more
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), Await);
  if (ec) co_return;
  // The connection keeps the socket bound to its io_context's own executor type.
  auto* home = socket.get_executor().target<asio::io_context::executor_type>();
  if (!home) {
    platform::log::error("Read WS error", {{"err", "the connection is not on an io_context"}});
    co_return;
  }
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) co_return;
  Socket own(home->context());
  own.assign(protocol, socket.release(ec), ec);
  if (ec) {
    platform::log::error("Read WS error", {{"err", ec.message()}});
    co_return;
  }
  auto conn = std::make_shared<Connection>(std::move(own), std::move(checks), options.maxMessageBytes);
  // The reader loop goes on from the socket's own events, so the HTTP request's task, and its
  // buffers, end now.
  conn->start();
}

}  // namespace

OpenHandler makeSocketHandler(std::shared_ptr<const CheckHandlers> checks, SocketOptions options) {
  return [checks = std::move(checks), options](std::unique_ptr<UpgradedConnection> conn) {
    return openSocket(checks, options, std::move(conn));
  };
}

}  // namespace scamscope::protocol
