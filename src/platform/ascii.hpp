#pragma once
// ASCII letter case and hexadecimal digits, independent of the locale: protocol texts
// (header names, tokens, settings keys) compare this way; other bytes are left as they are.
#include <string>
#include <string_view>

namespace scamscope::platform::ascii {

[[nodiscard]] constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] constexpr char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `a` and `b` are equal ignoring ASCII letter case.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// `s` with its ASCII letters in lower case.
[[nodiscard]] inline std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

// The value of a hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace scamscope::platform::ascii
