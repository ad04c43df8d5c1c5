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

  // `socket` must outlive the queue.
  explicit WriteQueue(Socket& socket) : socket_(socket) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // The object that owns the queue, kept alive by every write under way; the callbacks given
  // below may then refer to it without owning it. Without one the queue must outlive its
  // writes.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Writes `bytes` whole after everything queued before; resumes with the write's error. Once
  // the last message has been queued (queueLast), fails at once with error::shut_down.
  // The waiting sender is held by the io_context (a timer wait), so a context that is
  // destroyed with writes pending frees it.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> send(std::string bytes);
  // The same without waiting: `done` (may be empty) gets the error.
  void queue(std::string bytes, Done done);
  // Queues `bytes` as the last message; `done` runs once it and everything before it has
  // been written or has failed.
  void queueLast(std::string bytes, Done done);
  // Runs `done` once everything queued so far has been written or has failed (also after
  // queueLast); `done` gets the error of the last write, if any.
  void afterAll(Done done);

  [[nodiscard]] bool closed() const { return closed_; }
  // Whether a write is under way (a new message would wait).
  [[nodiscard]] bool busy() const { return busy_; }

 private:
  struct Item {
    std::string bytes;
    Done done;
  };
  void push(Item item, bool evenIfClosed = false);
  void startWrite();

  Socket& socket_;
  std::weak_ptr<void> owner_;
  std::vector<Item> waiting_;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace scamscope::shell
