#pragma once
// Runs one awaitable to its end on `ctx` for tests, bounded in time: the value, or a thrown
// std::runtime_error when `limit` passes first (the context is then left as it is).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace scamscope::fakes {

template <class T>
T runAwaitable(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  while (!done && std::chrono::steady_clock::now() < deadline)
    ctx.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("awaitable did not finish in time");
  return std::move(*value);
}

}  // namespace scamscope::fakes
