// Outlets of the service log: whole lines handed to a descriptor in order.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log_internal.hpp"

namespace scamscope::platform::log::detail {

// Lines go out whole and in order, one write for everything pending, from one writer thread
// per descriptor. A thread that logs only appends its line to the outlet's pending text under
// a spin lock (and wakes the writer when it sleeps): no thread that serves connections ever
// waits for the disk (a write to a file can stall for milliseconds while the kernel writes
// back dirty pages), and lines written meanwhile go out together. Pending text is capped:
// past the cap a logging thread waits for the writer, so a disk that cannot keep up slows the
// service down rather than losing lines or memory.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class SpinLock {
 public:
  void lock() {
    for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 128) {
          cpuRelax();
        } else {
          std::this_thread::yield();  // the holder may have been preempted
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

constexpr std::size_t MaxPendingBytes = 64u << 20;

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // what cannot be written is lost
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

class Outlet {
 public:
  explicit Outlet(int f) : fd(f) {}
  const int fd;
  SpinLock pendingLock;
  std::string pending;                    // lines not yet handed to the kernel
  std::uint64_t appended = 0;             // bytes ever appended (under pendingLock)
  std::atomic<std::uint64_t> written{0};  // bytes ever handed to write()
  // The writer looks for pending lines every PollInterval while lines keep coming, so that a
  // busy service never pays for waking it; after IdlePolls empty looks it sleeps until the
  // next line wakes it.
  static constexpr auto PollInterval = std::chrono::milliseconds(1);
  static constexpr int IdlePolls = 50;
  static constexpr std::size_t WakeBytes = 1u << 20;  // this much pending wakes a polling writer
  std::atomic<bool> asleep{false};
  std::mutex wakeMutex;
  std::condition_variable wake;
  bool woken = false;  // under wakeMutex
  std::once_flag started;

  bool nothingPending() {
    std::lock_guard lock(pendingLock);
    return pending.empty();
  }

  void writerLoop() {
    std::string batch;
    int idle = 0;
    for (;;) {
      {
        std::lock_guard lock(pendingLock);
        batch.swap(pending);
      }
      if (!batch.empty()) {
        writeAll(fd, batch.data(), batch.size());
        written.fetch_add(batch.size(), std::memory_order_release);
        batch.clear();
        trimScratch(batch);
        idle = 0;
        continue;
      }
      std::unique_lock lock(wakeMutex);
      if (++idle < IdlePolls) {
        wake.wait_for(lock, PollInterval, [this] { return woken; });
      } else {
        asleep.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (nothingPending()) wake.wait(lock, [this] { return woken; });
        asleep.store(false, std::memory_order_seq_cst);
        idle = 0;
      }
      woken = false;
    }
  }

  void wakeWriter() {
    {
      std::lock_guard lock(wakeMutex);
      woken = true;
    }
    wake.notify_one();
  }

  // Appends `line`; the writer thread starts with the first line.
  void add(std::string_view line) {
    std::call_once(started, [this] { std::thread([this] { writerLoop(); }).detach(); });
    std::size_t size = 0;
    for (unsigned waits = 0;; ++waits) {
      {
        std::lock_guard lock(pendingLock);
        size = pending.size();
        if (size < MaxPendingBytes || waits >= 100000) {
          pending.append(line);
          appended += line.size();
          size += line.size();
          break;
        }
      }
      wakeWriter();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (asleep.load(std::memory_order_seq_cst) || (size >= WakeBytes && size - line.size() < WakeBytes)) wakeWriter();
  }

  // Returns once every line appended before the call has been handed to the kernel.
  void waitWritten() {
    std::uint64_t target = 0;
    {
      std::lock_guard lock(pendingLock);
      target = appended;
    }
    if (written.load(std::memory_order_acquire) >= target) return;
    wakeWriter();
    while (written.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

// Outlets live as long as the process: their writer threads run until it ends.
Outlet& outletFor(int fd) {
  static std::mutex registryMutex;
  static auto* registry = new std::vector<std::unique_ptr<Outlet>>;
  std::lock_guard lock(registryMutex);
  for (auto& o : *registry)
    if (o->fd == fd) return *o;
  registry->push_back(std::make_unique<Outlet>(fd));
  return *registry->back();
}

void writeLine(Outlet& out, std::string_view line) { out.add(line); }

void waitWritten(Outlet& out) { out.waitWritten(); }

}  // namespace scamscope::platform::log::detail
