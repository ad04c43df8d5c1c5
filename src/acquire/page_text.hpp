#pragma once
// The visible text of an HTML page, as the phishing check has it assessed.
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace scamscope::acquire {

// The largest page text handed on, in bytes.
constexpr std::size_t MaxContentLength = 8000;

enum class PageTextErrc {
  parserUnavailable = 1,  // the HTML parser could not be set up (out of memory)
};
[[nodiscard]] const boost::system::error_category& pageTextCategory() noexcept;
[[nodiscard]] inline boost::system::error_code make_error_code(PageTextErrc e) noexcept {
  return {static_cast<int>(e), pageTextCategory()};
}

// Parses `html` as a whole HTML document (WHATWG rules, scripting enabled, always as UTF-8
// whatever it declares; malformed markup never fails), drops every script, style and noscript
// element with its subtree (in any namespace), concatenates the text nodes below each body
// element in document order (comments, the head and attributes give nothing; template
// contents count; a frameset document gives ""), then collapses white space and cuts the
// result (collapseWhiteSpace). CPU-bound: a page of tens of thousands of nested elements
// takes seconds.
[[nodiscard]] boost::system::result<std::string> pageText(std::string_view html);

// Splits `text` at runs of Unicode White_Space characters and joins the fields with one space
// (so leading and trailing white space go), then keeps at most the first `limit` bytes, cut
// without regard to character boundaries. Bytes that are not valid UTF-8 are not white space
// and stay as they are.
[[nodiscard]] std::string collapseWhiteSpace(std::string_view text, std::size_t limit = MaxContentLength);

}  // namespace scamscope::acquire

template <>
struct boost::system::is_error_code_enum<scamscope::acquire::PageTextErrc> : std::true_type {};
