/*
 * Walks the UTF-8 text once and builds the form that patterns are matched against, along with the
 * counts that later decide the language of the reason. White space is not written when it is seen;
 * it sets a pending flag, and the next kept character decides whether one space goes out. ASCII
 * bytes take a short branch and other characters are decoded, so both branches must keep the same
 * flags in step.
 */
#include "normalise.hpp"

#include "platform/utf8.hpp"

namespace scamscope::assessor {

Normalised normalise(std::string_view text) {
  Normalised n;
  n.text.reserve(text.size());
  bool pendingSpace = false;
  bool inWord = false;
  bool lastWide = false;  // the last character kept is CJK (or other wide script / punctuation)
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // the common case, kept short
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        inWord = false;
        // Leading space sets nothing because the text is still empty, and trailing space is never
        // written because no character follows it.
        pendingSpace = !n.text.empty();
        ++i;
        continue;
      }
      if (pendingSpace && !lastWide) n.text.push_back(' ');
      pendingSpace = false;
      lastWide = false;
      char c = static_cast<char>(b);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const bool letter = c >= 'a' && c <= 'z';
      if (letter && !inWord) ++n.latinWords;
      inWord = letter;
      n.text.push_back(c);
      ++i;
      continue;
    }
    len = scamscope::platform::utf8::decode(text, i, cp);
    if (len == 0) {  // an invalid byte passes as it is
      pendingSpace = false;
      inWord = false;
      lastWide = false;
      n.text.push_back(text[i]);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;  // full-width ASCII
    // Leaves every flag as it was, so a word split by such a character still counts as one and
    // comes out joined.
    if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF || cp == 0x00AD) continue;
    const bool space = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' ||
                       cp == 0x00A0 || cp == 0x3000 || cp == 0x2028 || cp == 0x2029;
    if (space) {
      inWord = false;
      pendingSpace = !n.text.empty();
      continue;
    }
    // Spaces next to CJK text carry nothing ("刷 单"); elsewhere ("send £400") they stay.
    const bool wide = cp >= 0x2E80;
    if (pendingSpace && !lastWide && !wide) n.text.push_back(' ');
    pendingSpace = false;
    lastWide = wide;
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    const bool letter = cp >= 'a' && cp <= 'z';
    if (letter && !inWord) ++n.latinWords;
    inWord = letter;
    if (isCjk(cp)) ++n.cjkChars;
    scamscope::platform::utf8::append(n.text, cp);
  }
  return n;
}

}  // namespace scamscope::assessor
