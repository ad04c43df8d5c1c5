#pragma once
// Content types of static files: by file name extension, else detected from the first bytes.
#include <cstddef>
#include <optional>
#include <string_view>

namespace scamscope::shell {

// How many leading bytes of a file contentTypeSniffed looks at.
constexpr std::size_t SniffLength = 512;

// The content type for the extension of `fileName` (the text after its last "."; matched
// ignoring ASCII case), or none when the extension is not in the table. Text types carry
// "; charset=utf-8".
[[nodiscard]] std::optional<std::string_view> contentTypeByExtension(std::string_view fileName);

// The content type detected from the first bytes of a file (at most SniffLength are looked
// at): HTML and XML by their opening tags, common picture, font, archive and document
// formats by their signatures, "text/plain; charset=utf-8" when no binary byte occurs
// (an empty file included), else "application/octet-stream".
[[nodiscard]] std::string_view contentTypeSniffed(std::string_view head);

}  // namespace scamscope::shell
