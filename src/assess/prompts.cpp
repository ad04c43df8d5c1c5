#include "assess/prompts.hpp"

namespace scamscope::assess {

// Both templates are sent byte for byte: lines end in a bare line feed, nothing follows the
// final "%s", and the punctuation is full-width where it looks so. tests/unit/prompts_test.cpp
// pins their SHA-256 digests.
const std::string_view ChatTextTemplate =
    R"tmpl(你是一名反诈骗专家，专门分析聊天记录，判断其中是否涉及诈骗信息。请仔细阅读以下文字，并回答以下问题：

1. 这段内容是否包含诈骗信息？如果是，请给出具体的诈骗类型（如刷单、冒充客服、杀猪盘等）。
2. 请分析这段内容是否具有诈骗话术，例如使用了“限时优惠”“保证赚钱”“不透露给别人”等常见诈骗用语。
3. 诈骗信息通常会使用哪些伎俩欺骗受害者？请指出可能的欺诈手法。
4. 请用简洁的语言（不超过100字）总结你的分析结果，并给出风险等级（低、中、高）。
5. 如果有必要，请建议用户如何避免被骗。

请返回JSON格式：
{
    "risk_score": 0-100，
    "risk_reason": "主要风险点"
}

待分析的文本如下：%s)tmpl";

const std::string_view WebPageTemplate = R"tmpl(作为网络安全分析系统，请对以下网页内容进行风险评估。评估标准包括：
1. 紧急金融操作请求（转账、验证账户等）
2. 仿冒品牌或误导性信息
3. 可疑链接/下载请求
4. 语法及排版异常
5. 非法个人信息收集

请返回JSON格式：
{
    "risk_score": 0-100，
    "risk_reason": "主要风险点"
}

网页内容：%s)tmpl";

namespace {

// Everything before the placeholder, then the content as it is: no second substitution, no
// trimming, no escaping.
std::string fill(std::string_view tmpl, std::string_view content) {
  const std::string_view head = tmpl.substr(0, tmpl.size() - 2);
  std::string prompt;
  prompt.reserve(head.size() + content.size());
  prompt.append(head);
  prompt.append(content);
  return prompt;
}

}  // namespace

std::string buildTextDetectionPrompt(std::string_view content) { return fill(ChatTextTemplate, content); }

std::string buildImgDetectionPrompt(std::string_view content) { return fill(ChatTextTemplate, content); }

std::string buildDetectionPrompt(std::string_view content) { return fill(WebPageTemplate, content); }

}  // namespace scamscope::assess
