#pragma once
// One writer at a time on a connection: messages go out whole, in the order they were queued.
// A queue belongs to one connection and is used only on that connection's executor.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace scamscope::shell {

// A connection's socket: bound to its io_context's executor, whose handlers are smaller than
// those of the polymorphic executor (it counts per idle connection).
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class WriteQueue {
 public:
  using Done = std::function<void(boost::system::error_code)>;

  // `socket` must outlive every write this queue starts.
  explicit WriteQueue(Socket& socket) : socket_(socket) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Writes `bytes` whole after everything queued before; resumes with the write's error. Once
  // the last message has been queued (queueLast), fails at once with error::shut_down.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> send(std::string bytes);
  // The same without waiting: `done` (may be empty) gets the error.
  void queue(std::string bytes, Done done);
  // Queues `bytes` (may be empty: nothing is written) as the last message; `done` runs once it
  // and everything before it has been written or has failed.
  void queueLast(std::string bytes, Done done);

  // Runs `done` once everything queued so far has been written or has failed (also after
  // queueLast); `done` gets the error of the last write, if any.
  void afterAll(Done done);

  [[nodiscard]] bool closed() const { return closed_; }
  // Whether a write is under way (a new message would wait).
  [[nodiscard]] bool busy() const { return busy_; }

 private:
  // A suspended sender, resumed with the write's error.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };
  struct Item {
    Item() = default;
    Item(Item&&) noexcept = default;
    Item& operator=(Item&&) noexcept = default;
    std::string bytes;
    std::unique_ptr<Waiter> waiter;
    Done done;
  };
  void push(Item item, bool evenIfClosed = false);
  void startWrite();
  void finish(std::vector<Item> batch, boost::system::error_code ec);

  Socket& socket_;
  std::vector<Item> waiting_;
  std::vector<Item> writing_;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace scamscope::shell
