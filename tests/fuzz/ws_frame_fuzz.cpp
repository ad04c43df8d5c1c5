// The WebSocket frame reader on any byte stream: read whole, byte by byte and in chunks of
// sizes taken from the input, it gives the same events; no event breaks the reader's own
// rules (text is valid UTF-8, messages within the limit, control payloads within 125 bytes,
// close codes valid), and nothing is read after a fail.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"
#include "shell/ws_frame.hpp"

namespace {

namespace ws = scamscope::shell::ws;
using Event = ws::FrameReader::Event;
using Kind = Event::Kind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ws_frame fuzz: %s\n", what);
  std::abort();
}

bool sameEvent(const Event& a, const Event& b) {
  return a.kind == b.kind && a.binary == b.binary && a.hasCode == b.hasCode && a.code == b.code &&
         a.payload == b.payload && a.text == b.text;
}

// Feeds `stream` in pieces of the sizes given (cycled; the rest in one piece when there are none)
// and returns the events up to the first fail.
std::vector<Event> readAll(std::string_view stream, std::uint64_t max, const std::vector<std::size_t>& pieces) {
  ws::FrameReader reader(max);
  std::vector<Event> events;
  std::size_t at = 0;
  for (std::size_t p = 0; at < stream.size(); ++p) {
    const std::size_t n = pieces.empty() ? stream.size() : pieces[p % pieces.size()];
    const std::string piece(stream.substr(at, n));  // a copy of its own, so nothing reads past it
    at += piece.size();
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::size_t before = pos;
      Event e = reader.next(piece, pos);
      if (pos < before || pos > piece.size()) fail("position moved outside the piece");
      if (e.kind == Kind::none) {
        if (pos != piece.size()) fail("no event, yet bytes left unread");
        break;
      }
      if (e.kind != Kind::fail && pos == before) fail("an event without reading a byte");
      events.push_back(std::move(e));
      if (events.back().kind == Kind::fail) {
        // Every later call fails the same way.
        std::size_t again = pos;
        const Event repeat = reader.next(piece, again);
        if (!sameEvent(repeat, events.back()) || again != pos) fail("a call after a fail did not fail the same way");
        return events;
      }
    }
  }
  return events;
}

void checkRules(const std::vector<Event>& events, std::uint64_t max) {
  for (const Event& e : events) {
    switch (e.kind) {
      case Kind::message:
        if (!e.binary && !scamscope::platform::utf8::valid(e.payload)) fail("text message that is not valid UTF-8");
        if (max != 0 && e.payload.size() > max) fail("message above the limit");
        break;
      case Kind::ping:
      case Kind::pong:
        if (e.payload.size() > 125) fail("control payload above 125 bytes");
        break;
      case Kind::close:
        if (e.hasCode ? !ws::validCloseCode(e.code) : e.code != ws::CloseNoStatus) fail("close code");
        if (!scamscope::platform::utf8::valid(e.text) || e.text.size() > 123) fail("close reason");
        break;
      case Kind::fail:
        if (e.code != ws::CloseProtocolError && e.code != ws::CloseBadPayload && e.code != ws::CloseTooBig)
          fail("fail with a code the server does not send");
        if (e.text.empty()) fail("fail without a text");
        break;
      case Kind::none:
        fail("none recorded as an event");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr std::uint64_t Limits[] = {0, 1, 16, 125, 126, 65535, 65536, 1 << 20};
  const std::uint64_t max = Limits[in.ConsumeIntegralInRange<std::size_t>(0, std::size(Limits) - 1)];
  std::vector<std::size_t> pieces;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8); n > 0; --n)
    pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 300));
  const std::string stream = in.ConsumeRemainingBytesAsString();

  const auto whole = readAll(stream, max, {});
  checkRules(whole, max);
  const auto bytes = readAll(stream, max, {1});
  const auto chunks = readAll(stream, max, pieces);
  for (const auto* other : {&bytes, &chunks}) {
    if (other->size() != whole.size()) fail("a different number of events when split");
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (!sameEvent((*other)[i], whole[i])) fail("a different event when split");
  }
  return 0;
}
