#pragma once
// Takes the text to judge out of the user message of a chat-completions request.
#include <string_view>

#include "rules.hpp"

namespace scamscope::assessor {

struct ExtractedText {
  TextKind kind = TextKind::Plain;
  std::string_view text;  // a view into the message
};

// A message that begins like the chat text prompt or the web page prompt yields what follows
// the full-width colon that ends the prompt's last line ("待分析的文本如下：", "网页内容："),
// so colons inside the content itself do not matter. Any other message is judged whole.
[[nodiscard]] ExtractedText extractText(std::string_view message);

}  // namespace scamscope::assessor
