// The JSON writer on values built from the input: every text it writes parses with Boost.JSON
// (strictly: valid UTF-8, no comments) into the value given, with strings as their valid UTF-8
// (U+FFFD for other bytes) and NaN or infinities as null; the text holds no control byte, no
// raw U+2028 / U+2029, and with htmlSafe no '<', '>' or '&'. sortByName keeps the last of
// equal names, in byte order.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace {

namespace json = scamscope::platform::json;
namespace bj = boost::json;

constexpr int MaxDepth = 12;
constexpr std::size_t MaxItems = 16;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "json_writer fuzz: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A double alone: null when not finite, else text that strtod reads back exactly, plain
// decimal from 1e-6 up to below 1e21 and with an exponent elsewhere.
void checkDouble(double d) {
  const std::string text = json::toString(json::Value(d));
  if (!std::isfinite(d)) {
    if (text != "null") fail("a NaN or infinity not written as null", text);
    return;
  }
  if (std::strtod(text.c_str(), nullptr) != d) fail("a double does not read back exactly", text);
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  if (plain == (text.find_first_of("eE") != std::string::npos)) fail("a double in the wrong form", text);
}

// A value to write and the value Boost.JSON must read back from it.
struct Pair {
  json::Value value;
  bj::value expected;
};

Pair makeValue(FuzzedDataProvider& in, int depth) {
  const int kind = in.ConsumeIntegralInRange<int>(0, depth >= MaxDepth ? 4 : 6);
  switch (kind) {
    case 0:
      return {json::Value(nullptr), bj::value(nullptr)};
    case 1: {
      const bool b = in.ConsumeBool();
      return {json::Value(b), bj::value(b)};
    }
    case 2: {
      const auto n = in.ConsumeIntegral<std::int64_t>();
      return {json::Value(n), bj::value(n)};
    }
    case 3: {
      // Any bit pattern: NaN, infinities, subnormals and -0 included.
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      checkDouble(d);
      return {json::Value(d), std::isfinite(d) ? bj::value(d) : bj::value(nullptr)};
    }
    case 4: {
      std::string s = in.ConsumeRandomLengthString(256);
      bj::value e = bj::string(scamscope::platform::utf8::sanitize(s));
      return {json::Value(std::move(s)), std::move(e)};
    }
    case 5: {
      json::Value::Array a;
      bj::array e;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, MaxItems);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        Pair p = makeValue(in, depth + 1);
        a.push_back(std::move(p.value));
        e.push_back(std::move(p.expected));
      }
      return {json::Value(std::move(a)), bj::value(std::move(e))};
    }
    default: {
      // Names distinct after sanitizing, since Boost.JSON merges equal names.
      json::Value::Object o;
      bj::object e;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, MaxItems);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string name = in.ConsumeRandomLengthString(32);
        std::string clean = scamscope::platform::utf8::sanitize(name);
        if (e.contains(clean)) continue;
        Pair p = makeValue(in, depth + 1);
        o.emplace_back(std::move(name), std::move(p.value));
        e.emplace(clean, std::move(p.expected));
      }
      return {json::Value(std::move(o)), bj::value(std::move(e))};
    }
  }
}

// Equal as JSON values; numbers compare by value, whichever of int64, uint64 or double
// Boost.JSON chose for the text.
bool same(const bj::value& got, const bj::value& want) {
  if (want.is_number()) {
    if (!got.is_number()) return false;
    if (want.is_int64() && got.is_int64()) return want.get_int64() == got.get_int64();
    if (want.is_int64() && !got.is_int64()) return false;
    // Boost.JSON 1.81 reads doubles to within a few units in the last place; checkDouble
    // holds them to exactly.
    const double g = got.to_number<double>(), w = want.get_double();
    double lo = w, hi = w;
    for (int i = 0; i < 4; ++i) lo = std::nextafter(lo, -INFINITY), hi = std::nextafter(hi, INFINITY);
    return g >= lo && g <= hi;
  }
  if (got.kind() != want.kind()) return false;
  if (want.is_array()) {
    const auto &g = got.get_array(), &w = want.get_array();
    if (g.size() != w.size()) return false;
    for (std::size_t i = 0; i < g.size(); ++i)
      if (!same(g[i], w[i])) return false;
    return true;
  }
  if (want.is_object()) {
    const auto &g = got.get_object(), &w = want.get_object();
    if (g.size() != w.size()) return false;
    auto gi = g.begin();
    for (auto wi = w.begin(); wi != w.end(); ++wi, ++gi)  // order as given
      if (gi->key() != wi->key() || !same(gi->value(), wi->value())) return false;
    return true;
  }
  return got == want;
}

void checkText(std::string_view text, bool htmlSafe) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) fail("control byte written", text);
    if (htmlSafe && (c == '<' || c == '>' || c == '&')) fail("html byte written with htmlSafe", text);
    if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      fail("raw U+2028 or U+2029 written", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool htmlSafe = in.ConsumeBool();
  const bool sortTop = in.ConsumeBool();

  if (sortTop) {
    // sortByName against a map on names of a small alphabet (so that names repeat): byte
    // order, the last of equal names kept.
    json::Value::Object members;
    std::map<std::string, std::int64_t> byName;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name;
      for (std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 3); k > 0; --k)
        name += "aB\xff"[in.ConsumeIntegralInRange<int>(0, 2)];
      const auto v = in.ConsumeIntegral<std::int64_t>();
      members.emplace_back(name, v);
      byName[name] = v;
    }
    json::sortByName(members);
    if (members.size() != byName.size()) fail("sortByName kept a wrong number of members", json::toString(members));
    auto it = byName.begin();
    for (const auto& m : members) {
      if (m.first != it->first || std::get<std::int64_t>(m.second.variant()) != it->second)
        fail("sortByName order or choice", json::toString(members));
      ++it;
    }
  }

  Pair p = makeValue(in, 0);
  const std::string text = json::toString(p.value, htmlSafe);
  checkText(text, htmlSafe);
  bj::parse_options strict;
  strict.max_depth = MaxDepth + 2;
  boost::system::error_code ec;
  const bj::value got = bj::parse(text, ec, {}, strict);
  if (ec) fail(("Boost.JSON cannot read it: " + ec.message()).c_str(), text);
  if (!same(got, p.expected)) fail(("read back as a different value from " + bj::serialize(p.expected)).c_str(), text);

  // A string alone, through appendQuoted / appendEscaped, reads back as its valid UTF-8.
  const std::string s = in.ConsumeRemainingBytesAsString();
  std::string quoted;
  json::appendQuoted(quoted, s, htmlSafe);
  std::string escaped = "\"";
  json::appendEscaped(escaped, s, htmlSafe);
  escaped += '"';
  if (quoted != escaped) fail("appendQuoted and appendEscaped differ", quoted);
  checkText(quoted, htmlSafe);
  const bj::value str = bj::parse(quoted, ec, {}, strict);
  if (ec || !str.is_string() || str.get_string() != scamscope::platform::utf8::sanitize(s))
    fail("a quoted string does not read back", quoted);
  return 0;
}
