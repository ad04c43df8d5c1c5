#include "platform/cpu_pool.hpp"

#include <algorithm>
#include <thread>

namespace scamscope::platform {
namespace {
std::size_t threadCount(std::size_t threads) {
  if (threads) return threads;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}
}  // namespace

CpuPool::CpuPool(std::size_t threads) : pool_(threadCount(threads)), size_(threadCount(threads)) {}

CpuPool::~CpuPool() { pool_.join(); }

}  // namespace scamscope::platform
