#pragma once
// The text as the rules and the learned model see it: ASCII lower-cased, full-width ASCII
// folded to ASCII, white space squeezed to one space, spaces next to CJK characters and
// zero-width characters dropped.
#include <cstddef>
#include <string>
#include <string_view>

namespace scamscope::assessor {

[[nodiscard]] inline bool isCjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

struct Normalised {
  std::string text;
  std::size_t cjkChars = 0;
  std::size_t latinWords = 0;  // runs of ASCII letters
};
[[nodiscard]] Normalised normalise(std::string_view text);

}  // namespace scamscope::assessor
