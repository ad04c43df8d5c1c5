#include "shell/write_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace scamscope::shell {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Messages gathered into one write when several are waiting.
constexpr std::size_t MaxBatch = 64;
}  // namespace

asio::awaitable<error_code> WriteQueue::send(std::string bytes) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [](auto handler, WriteQueue* self, std::string b) {
        Item item;
        item.bytes = std::move(b);
        item.waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
        self->push(std::move(item));
      },
      token, this, std::move(bytes));
  co_return ec;
}

void WriteQueue::queue(std::string bytes, Done done) {
  Item item;
  item.bytes = std::move(bytes);
  item.done = std::move(done);
  push(std::move(item));
}

void WriteQueue::queueLast(std::string bytes, Done done) {
  Item item;
  item.bytes = std::move(bytes);
  item.done = std::move(done);
  push(std::move(item));
  closed_ = true;
}

void WriteQueue::afterAll(Done done) {
  Item item;
  item.done = std::move(done);
  push(std::move(item), true);
}

void WriteQueue::push(Item item, bool evenIfClosed) {
  if (closed_ && !evenIfClosed) {
    std::vector<Item> one;
    one.push_back(std::move(item));
    asio::post(socket_.get_executor(), [this, b = std::move(one)]() mutable {
      finish(std::move(b), asio::error::shut_down);
    });
    return;
  }
  waiting_.push_back(std::move(item));
  if (!busy_) startWrite();
}

void WriteQueue::startWrite() {
  busy_ = true;
  std::size_t n = std::min(waiting_.size(), MaxBatch);
  writing_.clear();
  for (std::size_t i = 0; i < n; ++i) writing_.push_back(std::move(waiting_[i]));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  if (waiting_.empty()) std::vector<Item>().swap(waiting_);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(writing_.size());
  for (const auto& item : writing_)
    if (!item.bytes.empty()) buffers.emplace_back(asio::buffer(item.bytes));
  asio::async_write(socket_, buffers, [this](error_code ec, std::size_t) {
    std::vector<Item> batch = std::move(writing_);
    writing_.clear();
    busy_ = false;
    if (!waiting_.empty()) startWrite();
    finish(std::move(batch), ec);
  });
}

void WriteQueue::finish(std::vector<Item> batch, error_code ec) {
  // Completions run after this returns, so a resumed sender never re-enters the queue mid-update.
  for (auto& item : batch) {
    if (item.waiter) {
      asio::post(socket_.get_executor(), [w = std::move(item.waiter), ec] { w->complete(ec); });
    } else if (item.done) {
      item.done(ec);
    }
  }
}

}  // namespace scamscope::shell
