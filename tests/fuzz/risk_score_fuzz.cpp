// parseRiskScore on any model answer: a score is always 0..100, and the answer's JSON span is
// judged the same way Boost.JSON's own parser judges it.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assess/risk_score.hpp"

namespace {

void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "risk_score fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool asciiLowerEquals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto got = scamscope::assess::parseRiskScore(answer);
  if (got && (*got < 0 || *got > 100)) fail("score out of range", std::to_string(*got));

  const std::size_t start = answer.find('{');
  const std::size_t end = answer.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos || start >= end) {
    if (got || got.error() != "invalid response format")
      fail("no object span but not \"invalid response format\"", answer);
    return 0;
  }
  const std::string_view span = answer.substr(start, end - start + 1);
  boost::json::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(span, ec, {}, options);
  const bool syntaxError = !got && got.error().starts_with("failed to parse JSON: ") &&
                           !got.error().starts_with("failed to parse JSON: cannot read");
  if (ec.failed() != syntaxError)
    fail(ec ? "Boost.JSON rejects a span that was read" : "Boost.JSON reads a span that was rejected", span);
  if (ec || !v.is_object()) return 0;

  // The value, where there is one unambiguous score member: a single ASCII spelling, no escapes
  // anywhere (an escaped name could repeat a member that Boost.JSON has merged), no null
  // (null keeps the score already read).
  if (span.find('\\') != std::string_view::npos) return 0;
  const boost::json::value* member = nullptr;
  for (const auto& m : v.get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    for (char c : key)
      if (static_cast<unsigned char>(c) >= 0x80) return 0;  // non-ASCII case folding: not judged here
    if (!asciiLowerEquals(key, "risk_score")) continue;
    if (member) return 0;
    member = &m.value();
  }
  // Exact duplicates are merged by Boost.JSON: count the spelling's occurrences in the text.
  if (member) {
    for (const auto& m : v.get_object()) {
      const std::string_view key(m.key().data(), m.key().size());
      if (!asciiLowerEquals(key, "risk_score")) continue;
      const std::string quotedKey = "\"" + std::string(key) + "\"";
      if (span.find(quotedKey) != span.rfind(quotedKey)) return 0;
    }
  }
  if (!member) {
    if (!got || *got != 0) fail("no score member but not 0", span);
  } else if (member->is_int64()) {
    const std::int64_t n = member->get_int64();
    if (n >= 0 && n <= 100) {
      if (!got || *got != n) fail("score not the member's value", span);
    } else if (got || got.error() != "invalid risk score range") {
      fail("out-of-range member not reported as such", span);
    }
  } else if (!member->is_null() && got) {
    fail("a member of the wrong kind gave a score", span);
  }
  return 0;
}
