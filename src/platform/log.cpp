#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "platform/host.hpp"
#include "platform/settings.hpp"

namespace scamscope::platform::log {
namespace {

namespace json = platform::json;

// ---- settings and state ------------------------------------------------------------------

struct Outlet;
Outlet& outletFor(int fd);

// Everything a record needs besides its own data; made by init() and never changed after.
struct State {
  bool infoOn = true;
  bool keepKeyCase = false;
  int fd = STDOUT_FILENO;
  Outlet* out = nullptr;      // where records go (fd)
  Outlet* console = nullptr;  // standard output, for console lines
  // JSON string literals (HTML-safe) of the constant fields
  std::string imageName = "\"\"", imageTag = "\"\"", logName = "\"\"", serverIp = "\"\"", serverName = "\"\"",
              startTime = "\"\"";
};

// Every State ever made stays alive, so a record being built while init() runs again (tests)
// never reads a freed one.
std::mutex stateMutex;
std::vector<std::unique_ptr<State>> states;
std::atomic<const State*> current{nullptr};
std::atomic<std::uint64_t> generation{1};  // bumped by init(): invalidates the time caches

std::vector<std::unique_ptr<std::string>> nodes;  // under stateMutex, like states
std::atomic<const std::string*> currentNode{nullptr};

const State& state() {
  if (const State* s = current.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(stateMutex);
  if (const State* s = current.load(std::memory_order_acquire)) return *s;
  states.push_back(std::make_unique<State>());
  states.back()->out = states.back()->console = &outletFor(STDOUT_FILENO);
  current.store(states.back().get(), std::memory_order_release);
  return *states.back();
}

std::string_view nodeLiteral() {
  const std::string* n = currentNode.load(std::memory_order_acquire);
  return n != nullptr ? std::string_view(*n) : std::string_view("\"\"");
}

// A per-thread buffer that one unusually long line made large is given back afterwards.
void trimScratch(std::string& s) {
  if (s.capacity() > (1u << 20)) std::string().swap(s);
}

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

struct Outlet {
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

// ---- time --------------------------------------------------------------------------------

struct Instant {
  std::int64_t sec;
  long nsec;
};

Instant now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// The local calendar fields of one second, cached per thread: localtime_r takes a process-wide
// lock, and most records of a busy thread fall into the second of the one before.
struct LocalSecond {
  std::int64_t sec = INT64_MIN;
  std::uint64_t gen = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long offset = 0;  // seconds east of UTC
};

const LocalSecond& localSecond(std::int64_t sec) {
  thread_local LocalSecond cache;
  const std::uint64_t gen = generation.load(std::memory_order_relaxed);
  if (cache.sec != sec || cache.gen != gen) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    cache = {sec, gen, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
  }
  return cache;
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}
void put4(char* p, int v) {
  put2(p, v / 100 % 100);
  put2(p + 2, v % 100);
}

constexpr std::size_t PrefixLength = 27;  // "2006/01/02 15:04:05.000000 "

// "YYYY/MM/DD HH:MM:SS.uuuuuu " into p[0..27).
void putPrefix(char* p, Instant t) {
  const LocalSecond& l = localSecond(t.sec);
  put4(p, l.year);
  p[4] = '/';
  put2(p + 5, l.month);
  p[7] = '/';
  put2(p + 8, l.day);
  p[10] = ' ';
  put2(p + 11, l.hour);
  p[13] = ':';
  put2(p + 14, l.minute);
  p[16] = ':';
  put2(p + 17, l.second);
  p[19] = '.';
  const long us = t.nsec / 1000;
  put2(p + 20, static_cast<int>(us / 10000));
  put2(p + 22, static_cast<int>(us / 100 % 100));
  put2(p + 24, static_cast<int>(us % 100));
  p[26] = ' ';
}

// RFC 3339 local time with up to nine fractional digits, trailing zeros dropped, zone Z or
// +hh:mm, as a JSON string literal.
void appendRfc3339Literal(std::string& out, Instant t) {
  const LocalSecond& l = localSecond(t.sec);
  char b[48];
  b[0] = '"';
  put4(b + 1, l.year);
  b[5] = '-';
  put2(b + 6, l.month);
  b[8] = '-';
  put2(b + 9, l.day);
  b[11] = 'T';
  put2(b + 12, l.hour);
  b[14] = ':';
  put2(b + 15, l.minute);
  b[17] = ':';
  put2(b + 18, l.second);
  std::size_t n = 20;
  if (t.nsec != 0) {
    char frac[9];
    long ns = t.nsec;
    for (int i = 8; i >= 0; --i, ns /= 10) frac[i] = static_cast<char>('0' + ns % 10);
    int digits = 9;
    while (digits > 0 && frac[digits - 1] == '0') --digits;
    b[n++] = '.';
    std::memcpy(b + n, frac, static_cast<std::size_t>(digits));
    n += static_cast<std::size_t>(digits);
  }
  if (l.offset == 0) {
    b[n++] = 'Z';
  } else {
    long off = l.offset / 60;  // whole minutes
    b[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put2(b + n, static_cast<int>(off / 60));
    b[n + 2] = ':';
    put2(b + n + 3, static_cast<int>(off % 60));
    n += 5;
  }
  b[n++] = '"';
  out.append(b, n);
}

std::string rfc3339Literal(Instant t) {
  std::string s;
  appendRfc3339Literal(s, t);
  return s;
}

std::string prefixNow() {
  std::string p(PrefixLength, ' ');
  putPrefix(p.data(), now());
  return p;
}

// ---- records -----------------------------------------------------------------------------

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One member of a record: its name and either pre-encoded JSON or a value to encode. `key`
// holds the first bytes of the name, the first one capitalised, for quick ordering.
struct Member {
  std::string_view name;
  std::string_view raw;
  const Value* value = nullptr;
  std::uint64_t key = 0;
  bool plainName = true;  // letters and digits only: written without escaping
};

std::uint64_t sortKey(std::string_view name) {
  if (name.empty()) return 0;
  std::uint64_t k = 0;
  if (name.size() >= 8) {
    std::memcpy(&k, name.data(), 8);
    k = __builtin_bswap64(k);  // big-endian: integer order is byte order
  } else {
    for (std::size_t i = 0; i < 8; ++i) k = (k << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  const auto first = static_cast<std::uint64_t>(static_cast<unsigned char>(upperAscii(name[0])));
  return (k & 0x00FFFFFFFFFFFFFFULL) | (first << 56);
}

Member member(std::string_view name, std::string_view raw, const Value* value = nullptr) {
  return {name, raw, value, sortKey(name), true};
}

// Byte order of the names spelled with a capital first letter.
int compareCapitalised(const Member& a, const Member& b) {
  if (a.key != b.key) return a.key < b.key ? -1 : 1;
  if (a.name.size() <= 8 || b.name.size() <= 8) {
    return a.name.size() == b.name.size() ? 0 : (a.name.size() < b.name.size() ? -1 : 1);
  }
  return a.name.substr(8).compare(b.name.substr(8));
}

constexpr auto NameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();

bool isPlainName(std::string_view name) {
  bool plain = !name.empty();
  for (char c : name) plain &= NameChars[static_cast<unsigned char>(c)];
  return plain;
}

// "name": with the first letter upper-cased (keepKeyCase) or lower-cased; `plain` names need
// no escaping.
void appendName(std::string& out, std::string_view name, bool plain, bool keepKeyCase) {
  if (plain) {
    const std::size_t at = out.size();
    out.append(name.size() + 3, '"');
    char* p = out.data() + at;
    std::memcpy(p + 1, name.data(), name.size());
    p[1] = keepKeyCase ? upperAscii(p[1]) : lowerAscii(p[1]);
    p[name.size() + 2] = ':';
    return;
  }
  std::string tmp(name);
  if (!tmp.empty()) tmp[0] = keepKeyCase ? upperAscii(tmp[0]) : lowerAscii(tmp[0]);
  json::appendQuoted(out, tmp, true);
  out.push_back(':');
}

// Builds "<prefix> {members}\n" (the prefix filled in just before writing) and writes it.
// `members` are sorted here; of equal names the last one given is written.
void emit(const std::vector<Member>& members) {
  const State& st = state();
  // Order by name (capitalised); equal names stay in the order given, and the last one is
  // written. Sorting small (key, index) pairs keeps this quick for the few dozen members.
  struct Slot {
    std::uint64_t key;
    std::uint32_t index;
  };
  thread_local std::vector<Slot> order;
  order.clear();
  for (std::uint32_t i = 0; i < members.size(); ++i) order.push_back({members[i].key, i});
  auto cmp = [&](const Slot& a, const Slot& b) {
    if (a.key != b.key) return a.key < b.key;
    const int c = compareCapitalised(members[a.index], members[b.index]);
    return c != 0 ? c < 0 : a.index < b.index;
  };
  std::sort(order.begin(), order.end(), cmp);
  thread_local std::string line;
  line.clear();
  line.resize(PrefixLength);
  line.push_back('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Member& m = members[order[i].index];
    if (i + 1 < order.size() && compareCapitalised(m, members[order[i + 1].index]) == 0) continue;
    if (line.size() > PrefixLength + 1) line.push_back(',');
    appendName(line, m.name, m.plainName, st.keepKeyCase);
    if (m.value != nullptr) {
      json::write(line, *m.value, true);
    } else {
      line.append(m.raw);
    }
  }
  line.append("}\n", 2);
  putPrefix(line.data(), now());
  writeLine(*st.out, line);
  trimScratch(line);
}

// The text of `extra`: the pairs as one compact object, keys in byte order, last duplicate
// kept, not HTML-escaped; then that text as an (HTML-safe) JSON string literal.
void appendExtraLiteral(std::string& out, const Fields& fields) {
  thread_local std::vector<const Field*> order;
  order.clear();
  for (const Field& f : fields) {
    std::size_t j = order.size();
    order.push_back(&f);
    for (; j > 0 && f.key < order[j - 1]->key; --j) order[j] = order[j - 1];
    order[j] = &f;
  }
  thread_local std::string text;
  text.clear();
  text.push_back('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i]->key == order[i + 1]->key) continue;
    if (text.size() > 1) text.push_back(',');
    json::appendQuoted(text, order[i]->key, false);
    text.push_back(':');
    json::write(text, order[i]->value, false);
  }
  text.push_back('}');
  json::appendQuoted(out, text, true);
}

// Per-thread scratch of one record: its members and the encoded texts they point into.
struct Scratch {
  std::vector<Member> members;
  std::string logTime, extra, message, stacks;
};

Scratch& scratch() {
  thread_local Scratch s;
  s.members.clear();
  s.logTime.clear();
  s.extra.clear();
  s.message.clear();
  s.stacks.clear();
  return s;
}

void addCommon(Scratch& s, const State& st, std::string_view logType, const Fields& extra) {
  appendRfc3339Literal(s.logTime, now());
  appendExtraLiteral(s.extra, extra);
  auto& m = s.members;
  m.push_back(member("extra", s.extra));
  m.push_back(member("imageName", st.imageName));
  m.push_back(member("imageTag", st.imageTag));
  m.push_back(member("logName", st.logName));
  m.push_back(member("logTime", s.logTime));
  m.push_back(member("logType", logType));
  m.push_back(member("serverIp", st.serverIp));
  m.push_back(member("serverName", st.serverName));
  m.push_back(member("traceId", "\"\""));
}

// `info` or `error` holding the message text.
void addMessage(Scratch& s, std::string_view name, std::string_view text) {
  json::appendQuoted(s.message, text, true);
  s.members.push_back(member(name, s.message));
}

// The source tree's root as this file's own path shows it ("/work/main/").
std::string_view sourceRoot() {
  static const std::string root = [] {
    std::string self = std::source_location::current().file_name();
    constexpr std::string_view tail = "src/platform/log.cpp";
    if (self.size() >= tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0)
      return self.substr(0, self.size() - tail.size());
    return std::string();
  }();
  return root;
}

// `callStacks`: the caller's "<path>:<line>", the path relative to the source tree.
void addCallStacks(Scratch& s, const std::source_location& where) {
  std::string_view file = where.file_name();
  const std::string_view root = sourceRoot();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  std::string frame(file);
  frame.push_back(':');
  frame += std::to_string(where.line());
  s.stacks.push_back('[');
  json::appendQuoted(s.stacks, frame, true);
  s.stacks.push_back(']');
  s.members.push_back(member("callStacks", s.stacks));
}

void addServerFields(Scratch& s, const State& st) {
  auto& m = s.members;
  m.push_back(member("app", "\"\""));
  m.push_back(member("weight", "100"));
  m.push_back(member("node", nodeLiteral()));
  m.push_back(member("proto", "\"http\""));
  m.push_back(member("startTime", st.startTime));
}

// ---- settings helpers --------------------------------------------------------------------

// An environment value: a JSON string gives its content, other JSON its text; anything that
// is not JSON is plain text.
std::string envText(const std::string& raw) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(raw, ec);
  if (ec) return raw;
  if (v.is_string()) return std::string(v.get_string());
  return raw;
}

std::optional<bool> parseBool(std::string_view t) {
  std::string s;
  for (char c : t) s.push_back(lowerAscii(c));
  if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
  if (s == "false" || s == "0" || s == "no" || s == "off") return false;
  return std::nullopt;
}

std::string baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string defaultName(std::string_view programName, const platform::Environment& env) {
  for (std::string_view var : {"DISCOVER_APP", "discover_app"})
    if (auto v = platform::lookupEnvExact(env, var); v && !v->empty()) return *v;
  if (auto image = platform::lookupEnvExact(env, "DOCKER_IMAGE_NAME"); image && !image->empty()) {
    std::string_view last = *image;
    if (const auto slash = last.find_last_of('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    last = last.substr(0, std::min(last.find(':'), last.find('#')));
    if (!last.empty()) return std::string(last);
  }
  return baseName(programName);
}

// Opens the log file for appending; a file made here gets mode 0644 whatever the umask.
// Returns the descriptor, or -1 with the error text in `err`.
int openLogFile(const std::string& path, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    return fd;
  }
  if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  err = "open " + path + ": " + text;
  return -1;
}

}  // namespace

Host readHost(const std::vector<std::pair<std::string, std::string>>& env) {
  Host h;
  h.serverName = platform::hostName();
  h.serverIp = platform::serverIp();
  h.imageName = platform::lookupEnvExact(env, "DOCKER_IMAGE_NAME").value_or("");
  h.imageTag = platform::lookupEnvExact(env, "DOCKER_IMAGE_TAG").value_or("");
  return h;
}

Settings loadSettings(const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::filesystem::path>& dirs) {
  Settings s;
  const auto file = platform::readSettingsFile("log", dirs);
  auto fromFile = [&](std::string_view key) -> std::optional<std::string> {
    if (auto it = file.find(platform::normaliseKey(key)); it != file.end()) return it->second;
    return std::nullopt;
  };
  auto fromEnv = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = platform::lookupEnv(env, name)) return envText(*v);
    return std::nullopt;
  };
  struct TextKey {
    std::string_view key, env;
    std::string Settings::*member;
  };
  for (const TextKey& k : {TextKey{"level", "LOG_LEVEL", &Settings::level}, TextKey{"file", "LOG_FILE", &Settings::file},
                           TextKey{"name", "LOG_NAME", &Settings::name}}) {
    if (auto v = fromFile(k.key)) s.*k.member = *v;
    if (auto v = fromEnv(k.env)) s.*k.member = *v;
  }
  if (auto v = fromFile("keepKeyCase"))
    if (auto b = parseBool(*v)) s.keepKeyCase = *b;
  if (auto v = fromEnv("LOG_KEEPKEYCASE"))
    if (auto b = parseBool(*v)) s.keepKeyCase = *b;
  return s;
}

void init(const Settings& settings, Host host, std::string_view programName,
          const std::vector<std::pair<std::string, std::string>>& env) {
  auto st = std::make_unique<State>();
  std::string level;
  for (char c : settings.level) level.push_back(lowerAscii(c));
  st->infoOn = !(level == "warning" || level == "error");
  st->keepKeyCase = settings.keepKeyCase;
  if (!settings.file.empty() && settings.file != "console" && settings.file.find("://") == std::string::npos) {
    std::string err;
    const int fd = openLogFile(settings.file, err);
    if (fd >= 0) {
      st->fd = fd;
    } else {
      writeLine(outletFor(STDOUT_FILENO), prefixNow() + err + "\n");
    }
  }
  st->out = &outletFor(st->fd);
  st->console = &outletFor(STDOUT_FILENO);
  const std::string name = settings.name.empty() ? defaultName(programName, env) : settings.name;
  st->logName = json::quoted(name, true);
  st->imageName = json::quoted(host.imageName, true);
  st->imageTag = json::quoted(host.imageTag, true);
  st->serverIp = json::quoted(host.serverIp, true);
  st->serverName = json::quoted(host.serverName, true);
  generation.fetch_add(1, std::memory_order_relaxed);  // the zone may have changed (tests)
  st->startTime = rfc3339Literal(now());
  std::lock_guard lock(stateMutex);
  states.push_back(std::move(st));
  current.store(states.back().get(), std::memory_order_release);
}

void setNode(std::string node) {
  auto literal = std::make_unique<std::string>(json::quoted(node, true));
  std::lock_guard lock(stateMutex);
  nodes.push_back(std::move(literal));
  currentNode.store(nodes.back().get(), std::memory_order_release);
}

bool infoEnabled() { return state().infoOn; }

void info(std::string_view message, Fields fields) {
  const State& st = state();
  if (!st.infoOn) return;
  Scratch& s = scratch();
  addCommon(s, st, "\"info\"", fields);
  addMessage(s, "info", message);
  emit(s.members);
}

void error(std::string_view message, Fields fields, std::source_location where) {
  const State& st = state();
  Scratch& s = scratch();
  addCommon(s, st, "\"error\"", fields);
  addMessage(s, "error", message);
  addCallStacks(s, where);
  emit(s.members);
}

void server(std::string_view message, Fields extra) {
  const State& st = state();
  if (!st.infoOn) return;
  Scratch& s = scratch();
  addCommon(s, st, "\"server\"", extra);
  addServerFields(s, st);
  addMessage(s, "info", message);
  emit(s.members);
}

void serverError(std::string_view errorText, std::source_location where) {
  const State& st = state();
  Scratch& s = scratch();
  addCommon(s, st, "\"serverError\"", Fields{});
  addServerFields(s, st);
  addMessage(s, "error", errorText);
  addCallStacks(s, where);
  emit(s.members);
}

void request(Value::Object fields, Fields extra) {
  const State& st = state();
  if (!st.infoOn) return;
  Scratch& s = scratch();
  addCommon(s, st, "\"request\"", extra);
  auto& m = s.members;
  m.push_back(member("app", "\"\""));
  m.push_back(member("node", nodeLiteral()));
  for (auto& [name, value] : fields) {
    if (auto* o = std::get_if<Value::Object>(&value.variant())) json::sortByName(*o);
    if (name == "requestId" && std::holds_alternative<std::string>(value.variant()))
      m.push_back(member("traceId", {}, &value));
  }
  for (const auto& [name, value] : fields) {
    m.push_back(member(name, {}, &value));
    m.back().plainName = isPlainName(name);
  }
  emit(m);
}

namespace {

// Every member of a request record, and their order in the line: the order emit() gives the
// same names, worked out once.
enum class RequestMember : std::uint8_t {
  Extra, ImageName, ImageTag, LogName, LogTime, LogType, ServerIp, ServerName, TraceId, App, Node, ServerId,
  ClientIp, FromApp, FromNode, UserId, DeviceId, ClientAppName, ClientAppVersion, SessionId, RequestId, Host,
  Scheme, Proto, AuthLevel, Priority, Method, Path, RequestHeaders, RequestData, UsedTime, ResponseCode,
  ResponseHeaders, ResponseDataLength, ResponseData, Count
};
constexpr std::array<std::string_view, static_cast<std::size_t>(RequestMember::Count)> RequestMemberNames = {
    "extra",         "imageName",        "imageTag",  "logName",   "logTime",        "logType",
    "serverIp",      "serverName",       "traceId",   "app",       "node",           "serverId",
    "clientIp",      "fromApp",          "fromNode",  "userId",    "deviceId",       "clientAppName",
    "clientAppVersion", "sessionId",     "requestId", "host",      "scheme",         "proto",
    "authLevel",     "priority",         "method",    "path",      "requestHeaders", "requestData",
    "usedTime",      "responseCode",     "responseHeaders", "responseDataLength", "responseData"};

const std::array<RequestMember, RequestMemberNames.size()>& requestMemberOrder() {
  static const auto order = [] {
    std::array<RequestMember, RequestMemberNames.size()> o{};
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = static_cast<RequestMember>(i);
    std::sort(o.begin(), o.end(), [](RequestMember a, RequestMember b) {
      const std::string_view na = RequestMemberNames[static_cast<std::size_t>(a)];
      const std::string_view nb = RequestMemberNames[static_cast<std::size_t>(b)];
      return compareCapitalised(member(na, {}), member(nb, {})) < 0;
    });
    return o;
  }();
  return order;
}

// {"name":"text",...} with the names in byte order.
void appendTextObject(std::string& out, std::span<const NamedText> members) {
  thread_local std::vector<const NamedText*> order;
  order.clear();
  for (const NamedText& m : members) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const NamedText* a, const NamedText* b) { return a->first < b->first; });
  out.push_back('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendQuoted(out, order[i]->first, true);
    out.push_back(':');
    json::appendQuoted(out, order[i]->second, true);
  }
  out.push_back('}');
}

}  // namespace

void requestRecord(const RequestRecord& r, const Fields& extra) {
  const State& st = state();
  if (!st.infoOn) return;
  thread_local std::string line;
  line.clear();
  line.resize(PrefixLength);
  line.push_back('{');
  bool first = true;
  for (const RequestMember m : requestMemberOrder()) {
    if (!first) line.push_back(',');
    first = false;
    appendName(line, RequestMemberNames[static_cast<std::size_t>(m)], true, st.keepKeyCase);
    const auto text = [&](std::string_view v) { json::appendQuoted(line, v, true); };
    switch (m) {
      case RequestMember::Extra: appendExtraLiteral(line, extra); break;
      case RequestMember::ImageName: line.append(st.imageName); break;
      case RequestMember::ImageTag: line.append(st.imageTag); break;
      case RequestMember::LogName: line.append(st.logName); break;
      case RequestMember::LogTime: appendRfc3339Literal(line, now()); break;
      case RequestMember::LogType: line.append("\"request\""); break;
      case RequestMember::ServerIp: line.append(st.serverIp); break;
      case RequestMember::ServerName: line.append(st.serverName); break;
      case RequestMember::TraceId: text(r.requestId); break;
      case RequestMember::App: line.append("\"\""); break;
      case RequestMember::Node: line.append(nodeLiteral()); break;
      case RequestMember::ServerId: text(r.serverId); break;
      case RequestMember::ClientIp: text(r.clientIp); break;
      case RequestMember::FromApp: text(r.fromApp); break;
      case RequestMember::FromNode: text(r.fromNode); break;
      case RequestMember::UserId: text(r.userId); break;
      case RequestMember::DeviceId: text(r.deviceId); break;
      case RequestMember::ClientAppName: text(r.clientAppName); break;
      case RequestMember::ClientAppVersion: text(r.clientAppVersion); break;
      case RequestMember::SessionId: text(r.sessionId); break;
      case RequestMember::RequestId: text(r.requestId); break;
      case RequestMember::Host: text(r.host); break;
      case RequestMember::Scheme: text(r.scheme); break;
      case RequestMember::Proto: text(r.proto); break;
      case RequestMember::AuthLevel: json::write(line, Value(r.authLevel), true); break;
      case RequestMember::Priority: json::write(line, Value(r.priority), true); break;
      case RequestMember::Method: text(r.method); break;
      case RequestMember::Path: text(r.path); break;
      case RequestMember::RequestHeaders: appendTextObject(line, r.requestHeaders); break;
      case RequestMember::RequestData: appendTextObject(line, r.requestData); break;
      case RequestMember::UsedTime: json::write(line, Value(r.usedTime), true); break;
      case RequestMember::ResponseCode: json::write(line, Value(r.responseCode), true); break;
      case RequestMember::ResponseHeaders: appendTextObject(line, r.responseHeaders); break;
      case RequestMember::ResponseDataLength:
        json::write(line, Value(r.responseDataLength), true);
        break;
      case RequestMember::ResponseData: text(r.responseData); break;
      case RequestMember::Count: break;
    }
  }
  line.append("}\n", 2);
  putPrefix(line.data(), now());
  writeLine(*st.out, line);
  trimScratch(line);
}

void consoleMarker(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line.append("\x1b[31m", 5);
  line.append(text);
  line.append("\x1b[0m\n", 5);
  writeLine(*state().console, line);
}

void consoleError(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeLine(*state().console, line);
}

void flush() {
  // Lines still pending go out before this returns.
  const State& st = state();
  st.out->waitWritten();
  st.console->waitWritten();
  std::fflush(stdout);
}

}  // namespace scamscope::platform::log
