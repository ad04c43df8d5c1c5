// The socket message decoder on any content: a decoded message holds valid UTF-8 only; written
// back as a JSON object (exact names, and again in lower case) it decodes to itself; bytes
// after a decoded object change nothing; every failure names its reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "protocol/message.hpp"

namespace {

using scamscope::protocol::decodeMessage;
using scamscope::protocol::Message;
namespace json = scamscope::platform::json;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "message fuzz: %s\n  input: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool same(const Message& a, const Message& b) {
  return a.Type == b.Type && a.Url == b.Url && a.ImageData == b.ImageData && a.Text == b.Text;
}

std::string written(const Message& m, bool lowerNames) {
  return json::toString(json::Value::Object{{lowerNames ? "type" : "Type", m.Type},
                                            {lowerNames ? "url" : "Url", m.Url},
                                            {lowerNames ? "imagedata" : "ImageData", m.ImageData},
                                            {lowerNames ? "text" : "Text", m.Text}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto got = decodeMessage(input);
  if (!got) {
    if (got.error().empty()) fail("a failure without a reason", input);
    return 0;
  }
  const Message& m = *got;
  namespace utf8 = scamscope::platform::utf8;
  if (!utf8::valid(m.Type) || !utf8::valid(m.Url) || !utf8::valid(m.ImageData) || !utf8::valid(m.Text))
    fail("a decoded field that is not valid UTF-8", input);

  for (const bool lower : {false, true}) {
    const std::string again = written(m, lower);
    const auto back = decodeMessage(again);
    if (!back || !same(*back, m)) fail("the message written back does not decode to itself", again);
  }

  const auto first = input.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && input[first] == '{') {
    const std::string longer = std::string(input) + "]}\"\\ {\"Type\":\"x\"} \xff";
    const auto more = decodeMessage(longer);
    if (!more || !same(*more, m)) fail("bytes after the object changed the outcome", input);
  }
  return 0;
}
