// The Range header of a static file answer, on any header text and files from empty to 1 TiB:
// a good range gets 206 with a Content-Range and a file part that agree and lie within the file,
// a range starting at or past the end gets 416 "Range not satisfiable", anything else 416
// "Invalid range". Good is "bytes=" then digits, "-", and nothing or digits not below the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shell/static_files.hpp"
#include "static_root.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view range) {
  std::fprintf(stderr, "static_range fuzz: %s\n  Range: %.*s\n", what, static_cast<int>(range.size()), range.data());
  std::abort();
}

std::optional<unsigned __int128> digits(std::string_view s) {
  if (s.empty() || s.size() > 30) return std::nullopt;  // 30 digits: beyond any file either way
  unsigned __int128 n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::string_view header(const scamscope::shell::HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = scamscope::fuzz::StaticRoot::get();
  if (size == 0) return 0;
  struct File {
    const char* path;
    std::uint64_t size;
  };
  const File files[] = {{"/a.txt", 1000}, {"/one.bin", 1}, {"/empty.txt", 0}, {"/sparse.bin", root.sparseSize()}};
  const File& file = files[data[0] & 3];
  std::string range(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 4) range.insert(0, "bytes=");

  scamscope::shell::HttpRequest req;
  req.method = "GET";
  req.path = file.path;
  req.target = file.path;
  req.headers.emplace_back(data[0] & 8 ? "range" : "Range", range);
  const auto found = scamscope::shell::lookupStatic(root.root(), req);
  if (!found.answer) fail("no answer for an existing file", range);
  const auto& res = *found.answer;

  // What the header means, by the rule above, in numbers wide enough for any digits.
  bool good = false;
  unsigned __int128 first = 0;
  std::optional<unsigned __int128> last;
  if (std::string_view(range).starts_with("bytes=")) {
    const std::string_view bounds = std::string_view(range).substr(6);
    const auto dash = bounds.find('-');
    if (dash != std::string_view::npos && bounds.find('-', dash + 1) == std::string_view::npos) {
      const auto a = digits(bounds.substr(0, dash));
      const std::string_view second = bounds.substr(dash + 1);
      const auto b = second.empty() ? std::nullopt : digits(second);
      const bool longDigits = bounds.substr(0, dash).size() > 30 || second.size() > 30;
      if (longDigits) return 0;  // beyond what this oracle reads; the unit tests hold such cases
      if (a && (second.empty() || (b && *b >= *a))) {
        good = true;
        first = *a;
        last = b;
      }
    }
  }

  if (!good) {
    if (res.status != 416 || res.body != "Invalid range\n")
      fail("a bad range not answered 416 \"Invalid range\"", range);
    return 0;
  }
  if (first >= file.size) {
    if (res.status != 416 || res.body != "Range not satisfiable\n" ||
        header(res, "Content-Range") != "bytes */" + std::to_string(file.size))
      fail("a range past the end not answered 416 \"Range not satisfiable\"", range);
    return 0;
  }
  const std::uint64_t wantFirst = static_cast<std::uint64_t>(first);
  const std::uint64_t wantLast = last && *last < file.size ? static_cast<std::uint64_t>(*last) : file.size - 1;
  if (res.status != 206 || !res.file) fail("a good range not answered 206 with a file part", range);
  if (res.file->offset != wantFirst || res.file->length != wantLast - wantFirst + 1)
    fail("file part does not match the range", range);
  if (res.file->length > file.size - res.file->offset) fail("file part past the end", range);
  const std::string wantHeader =
      "bytes " + std::to_string(wantFirst) + "-" + std::to_string(wantLast) + "/" + std::to_string(file.size);
  if (header(res, "Content-Range") != wantHeader) fail("Content-Range does not match", range);
  return 0;
}
