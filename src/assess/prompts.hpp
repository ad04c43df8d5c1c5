#pragma once
#include <string>
#include <string_view>

namespace scamscope::assess {

// The two prompt templates, byte for byte, each ending in its one "%s".
extern const std::string_view ChatTextTemplate;  // 828 bytes
extern const std::string_view WebPageTemplate;   // 384 bytes

// The template up to its placeholder followed by `content`, copied as it is.
[[nodiscard]] std::string buildTextDetectionPrompt(std::string_view content);
[[nodiscard]] std::string buildImgDetectionPrompt(std::string_view content);
[[nodiscard]] std::string buildDetectionPrompt(std::string_view content);

}  // namespace scamscope::assess
