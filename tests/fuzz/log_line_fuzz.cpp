// The service log on records built from the input (info, error, server and request records,
// with texts, names and values of any bytes): each call writes exactly one line, and each line
// is the time prefix and one JSON object that Boost.JSON reads strictly, whose `extra` (when it
// is a string) is itself a JSON object.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace {

namespace slog = scamscope::platform::log;
namespace bj = boost::json;

// The date takes 10 bytes, the time with its microseconds 15, and a blank follows each: 10 + 1 +
// 15 + 1 = 27. The last blank is thus at index 26 and the JSON text begins at index 27.
constexpr std::size_t PrefixLength = 27;  // "2026/01/02 03:04:05.678901 "

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "log_line fuzz: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The log file of this process, set up once and removed at exit.
class LogDir {
 public:
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a literal. The file path is built from that name before init receives it.
  LogDir() {
    char dir[] = "/tmp/scamscope-fuzz-log-XXXXXX";
    if (!::mkdtemp(dir)) fail("mkdtemp", std::strerror(errno));
    dir_ = dir;
    file_ = dir_ + "/service.log";
    slog::Settings s;
    s.file = file_;
    // The final count expects a line for each call, info records included, so no record may be
    // held back by its level.
    s.level = "debug";
    slog::init(s, {}, "fuzz", {});
  }
  ~LogDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the directory a second time, or while the other object still needs it.
  LogDir(const LogDir&) = delete;
  LogDir& operator=(const LogDir&) = delete;
  const std::string& file() const { return file_; }

 private:
  std::string dir_, file_;
};

// The static is built on the first call, which also runs slog::init. Later calls, and so later
// inputs in the same process, share that one file.
const std::string& logFile() {
  static const LogDir dir;
  return dir.file();
}

// Arrays and objects are offered only below depth 4, so at most four containers sit inside one
// another, at depths 0 to 3, with scalars at depth 4. Once the input is used up, the range calls
// return their minimum, so counts become 0 and kinds become null, which ends the recursion.
slog::Value makeValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth >= 4 ? 4 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<std::int64_t>();
    case 3: {
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 4:
      return in.ConsumeRandomLengthString(200);
    case 5: {
      slog::Value::Array a;
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n)
        a.push_back(makeValue(in, depth + 1));
      return a;
    }
    default: {
      slog::Value::Object o;
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n) {
        // The name is taken in a statement of its own because the order of evaluating call
        // arguments is unspecified; the same input must always build the same record. Names may be
        // empty or repeat here.
        std::string name = in.ConsumeRandomLengthString(20);
        o.emplace_back(std::move(name), makeValue(in, depth + 1));
      }
      return o;
    }
  }
}

slog::Fields makeFields(FuzzedDataProvider& in) {
  slog::Fields f;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n) {
    std::string key = in.ConsumeRandomLengthString(20);
    f.emplace_back(std::move(key), makeValue(in, 0));
  }
  return f;
}

// The pairs refer to strings stored in `keep`, which must therefore outlive the result. A deque
// fits because push_back leaves references to its earlier elements valid.
std::vector<slog::NamedText> makeNamed(FuzzedDataProvider& in, std::deque<std::string>& keep) {
  std::vector<slog::NamedText> out;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  // Several calls share one deque, so each notes where its own strings start. If the first call
  // adds 2 pairs, the next has first = 4, and its pair i = 1 is keep[6] and keep[7].
  const std::size_t first = keep.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Distinct names, as the record's contract asks.
    keep.push_back(std::to_string(i) + in.ConsumeRandomLengthString(16));
    keep.push_back(in.ConsumeRandomLengthString(64));
  }
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(keep[first + 2 * i], keep[first + 2 * i + 1]);
  return out;
}

// The lines written since the last call (the file is emptied after reading).
std::vector<std::string> takeLines() {
  // Records still held by the logger must reach the file before it is read, or the count would
  // come out short.
  slog::flush();
  std::string all;
  const int fd = ::open(logFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open log", std::strerror(errno));
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (::truncate(logFile().c_str(), 0) != 0) fail("truncate log", std::strerror(errno));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < all.size()) {
    // For "a\nb\n" this finds index 1, stores "a" and goes on at 2. A raw line feed let through
    // from a text would split its record in two and so show up in the count or in the parse.
    const std::size_t nl = all.find('\n', at);
    if (nl == std::string::npos) fail("line without its line feed", std::string_view(all).substr(at));
    lines.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

void checkLine(const std::string& line) {
  // The size test comes first, as it keeps the index in range. Of the prefix, only its length and
  // closing blank are checked, not its digits.
  if (line.size() < PrefixLength || line[PrefixLength - 1] != ' ') fail("no time prefix", line);
  bj::parse_options strict;
  strict.max_depth = 64;
  boost::system::error_code ec;
  const bj::value v = bj::parse(std::string_view(line).substr(PrefixLength), ec, {}, strict);
  if (ec) fail(("Boost.JSON cannot read the record: " + ec.message()).c_str(), line);
  if (!v.is_object()) fail("record is not an object", line);
  // A record with no extra, or with one that is not a string, passes. For a string, the first
  // parse has already undone the outer escaping, so the second reads the inner text as it was
  // before it was embedded.
  if (const auto* extra = v.get_object().if_contains("extra"); extra && extra->is_string()) {
    const bj::value inner = bj::parse(extra->get_string(), ec, {}, strict);
    if (ec || !inner.is_object()) fail("extra is not a JSON object", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Called for its side effect: the logger must be set up before the first record is written.
  logFile();
  FuzzedDataProvider in(data, size);
  std::size_t records = 0;
  for (int round = 0; round < 4 && in.remaining_bytes() > 0; ++round) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        const std::string message = in.ConsumeRandomLengthString(100);
        slog::info(message, makeFields(in));
        break;
      }
      case 1: {
        const std::string message = in.ConsumeRandomLengthString(100);
        slog::error(message, makeFields(in));
        break;
      }
      case 2: {
        const std::string message = in.ConsumeRandomLengthString(100);
        slog::server(message, makeFields(in));
        break;
      }
      case 3: {
        slog::serverError(in.ConsumeRandomLengthString(100));
        break;
      }
      default: {
        // All 16 texts are in place before the record refers to any, since a growing vector moves
        // its strings and would invalidate views of them.
        std::vector<std::string> texts;
        for (int i = 0; i < 16; ++i) texts.push_back(in.ConsumeRandomLengthString(40));
        std::deque<std::string> named;  // stable: the records hold views of these
        const auto reqHeaders = makeNamed(in, named);
        const auto reqData = makeNamed(in, named);
        const auto respHeaders = makeNamed(in, named);
        slog::RequestRecord r;
        r.serverId = texts[0], r.clientIp = texts[1], r.fromApp = texts[2], r.fromNode = texts[3];
        r.userId = texts[4], r.deviceId = texts[5], r.clientAppName = texts[6], r.clientAppVersion = texts[7];
        r.sessionId = texts[8], r.requestId = texts[9], r.host = texts[10], r.scheme = texts[11];
        r.proto = texts[12], r.method = texts[13], r.path = texts[14], r.responseData = texts[15];
        r.authLevel = in.ConsumeIntegral<std::int64_t>();
        r.priority = in.ConsumeIntegral<std::int64_t>();
        r.requestHeaders = reqHeaders, r.requestData = reqData, r.responseHeaders = respHeaders;
        const auto bits = in.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&r.usedTime, &bits, sizeof r.usedTime);
        r.responseCode = in.ConsumeIntegral<std::int64_t>();
        r.responseDataLength = in.ConsumeIntegral<std::uint64_t>();
        slog::requestRecord(r, makeFields(in));
        break;
      }
    }
    ++records;
  }
  const auto lines = takeLines();
  // With no input left after the constructor, the loop writes nothing and the file must be empty
  // too. Comparing counts before checking lines catches a dropped record, which no check of single
  // lines could notice.
  if (lines.size() != records) fail("not one line per record", std::to_string(lines.size()));
  for (const auto& line : lines) checkLine(line);
  return 0;
}
