#include "text_extract.hpp"

#include <array>

namespace scamscope::assessor {

namespace {

struct PromptShape {
  std::string_view opening;  // how the prompt begins
  std::string_view lead;     // the words just before the content, ending in U+FF1A
  TextKind kind;
};

constexpr std::array<PromptShape, 2> Prompts{{
    {"你是一名反诈骗专家", "\n待分析的文本如下：", TextKind::Chat},
    {"作为网络安全分析系统", "\n网页内容：", TextKind::WebPage},
}};

}  // namespace

ExtractedText extractText(std::string_view message) {
  for (const auto& p : Prompts) {
    if (!message.starts_with(p.opening)) continue;
    const auto at = message.find(p.lead);
    if (at == std::string_view::npos) continue;
    return {p.kind, message.substr(at + p.lead.size())};
  }
  return {TextKind::Plain, message};
}

}  // namespace scamscope::assessor
