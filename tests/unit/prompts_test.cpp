#include "assess/prompts.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace {

using namespace scamscope::assess;

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

constexpr std::string_view FullWidthColon = "\xEF\xBC\x9A";  // U+FF1A

struct TemplateCase {
  std::string_view name;
  std::string_view tmpl;
  std::string (*build)(std::string_view);
  std::size_t size;
  std::string_view sha256;
  friend void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }
};

class prompt_template : public testing::TestWithParam<TemplateCase> {};

TEST_P(prompt_template, matches_its_digest_and_ends_in_the_placeholder) {
  const auto& c = GetParam();
  EXPECT_EQ(c.tmpl.size(), c.size);
  EXPECT_EQ(sha256Hex(c.tmpl), c.sha256);
  EXPECT_TRUE(c.tmpl.ends_with(std::string(FullWidthColon) + "%s"));
  EXPECT_EQ(c.tmpl.find('\r'), std::string_view::npos);
  EXPECT_EQ(c.tmpl.find("%s"), c.tmpl.size() - 2) << "one placeholder, at the very end";
}

TEST_P(prompt_template, empty_content_gives_the_template_without_its_placeholder) {
  const auto& c = GetParam();
  const std::string prompt = c.build("");
  EXPECT_EQ(prompt.size(), c.size - 2);
  EXPECT_TRUE(prompt.ends_with(FullWidthColon));
  EXPECT_EQ(prompt, c.tmpl.substr(0, c.size - 2));
}

TEST_P(prompt_template, content_is_copied_as_it_is) {
  const auto& c = GetParam();
  // A placeholder, percent signs, leading white space, a NUL and invalid UTF-8 all stay.
  static constexpr char Raw[] = "\n\n  %s 100% %d %%s\x00\xff end";
  const std::string content(Raw, sizeof Raw - 1);
  const std::string prompt = c.build(content);
  EXPECT_EQ(prompt.size(), c.size - 2 + content.size());
  EXPECT_EQ(prompt, std::string(c.tmpl.substr(0, c.size - 2)) + content);
  EXPECT_EQ(prompt.substr(c.size - 2 - FullWidthColon.size(), FullWidthColon.size() + 2),
            std::string(FullWidthColon) + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    templates, prompt_template,
    testing::Values(TemplateCase{"chat_text", ChatTextTemplate, buildTextDetectionPrompt, 828,
                                 "87586248332600cbca508df86e6273dd4343d0560e60c1b9eec3334517095d03"},
                    TemplateCase{"chat_text_for_images", ChatTextTemplate, buildImgDetectionPrompt, 828,
                                 "87586248332600cbca508df86e6273dd4343d0560e60c1b9eec3334517095d03"},
                    TemplateCase{"web_page", WebPageTemplate, buildDetectionPrompt, 384,
                                 "3b40b040643f5cd346b6f43947f1a01dd1cd167ef03b11b1bddab752c6c9e989"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(prompts, script_and_image_checks_send_the_same_prompt) {
  const std::string text = "加我微信，保证赚钱";
  EXPECT_EQ(buildTextDetectionPrompt(text), buildImgDetectionPrompt(text));
  EXPECT_NE(buildTextDetectionPrompt(text), buildDetectionPrompt(text));
}

}  // namespace
