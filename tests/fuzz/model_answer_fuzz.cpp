// The model answer decoder on any body: every content it gives is valid UTF-8, and answers
// written from contents taken from the input (the plain form, choices held in a JSON string,
// names in other cases and with "_") give back those contents as valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assess/model_client.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace {

namespace json = scamscope::platform::json;
using scamscope::assess::decodeAnswer;

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "model_answer fuzz: %s\n  body: %.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

std::vector<std::string> checked(std::string_view body) {
  auto contents = decodeAnswer(body);
  for (const auto& c : contents)
    if (!scamscope::platform::utf8::valid(c)) fail("a content that is not valid UTF-8", body);
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    checked(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  const int form = in.ConsumeIntegralInRange<int>(0, 2);
  std::vector<std::string> contents;
  json::Value::Array choices;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
    contents.push_back(in.ConsumeRandomLengthString(200));
    choices.emplace_back(
        json::Value::Object{{form == 2 ? "Message" : "message",
                             json::Value::Object{{form == 2 ? "CON_TENT" : "content", contents.back()}}}});
  }
  std::string list = json::toString(json::Value(std::move(choices)));
  const std::string body =
      form == 1
          ? json::toString(json::Value::Object{{"choices", list}})
          : json::toString(json::Value::Object{{form == 2 ? "Choices" : "choices", json::Value::Raw{std::move(list)}}});
  const auto got = checked(body);
  if (got.size() != contents.size()) fail("a different number of choices", body);
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != scamscope::platform::utf8::sanitize(contents[i])) fail("a content not given back", body);
  return 0;
}
