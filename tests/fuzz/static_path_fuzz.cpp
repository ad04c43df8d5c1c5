// The static lookup on any decoded path: the path it tries is the root itself or lies below
// it, with no empty, "." or ".." segment; what it answers with a file lies below the root; a
// path still holding a NUL byte is declined.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/static_files.hpp"
#include "static_root.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view path, std::string_view tried) {
  std::fprintf(stderr, "static_path fuzz: %s\n  path: %.*s\n  tried: %.*s\n", what, static_cast<int>(path.size()),
               path.data(), static_cast<int>(tried.size()), tried.data());
  std::abort();
}

// Whether `text` is `root` or `root` + "/" + segments that are neither empty, "." nor "..".
bool belowRoot(std::string_view text, std::string_view root) {
  if (!text.starts_with(root)) return false;
  text.remove_prefix(root.size());
  if (text.empty()) return true;
  if (text.front() != '/') return false;
  text.remove_prefix(1);
  while (true) {
    const auto slash = text.find('/');
    const std::string_view segment = text.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = scamscope::fuzz::StaticRoot::get();
  scamscope::shell::HttpRequest req;
  req.method = size > 0 && (data[0] & 1) ? "HEAD" : "GET";
  req.path.assign(reinterpret_cast<const char*>(data), size);
  req.target = req.path;
  const auto found = scamscope::shell::lookupStatic(root.root(), req);
  const std::string& tried = found.triedPath;
  if (!belowRoot(tried, root.rootText())) fail("tried a path outside the root", req.path, tried);
  if (tried.find('\0') != std::string::npos && found.answer) fail("answered a path holding NUL", req.path, tried);
  if (found.answer && found.answer->file) {
    const std::string file = found.answer->file->path.string();
    if (!belowRoot(file, root.rootText())) fail("answered with a file outside the root", req.path, file);
  }
  return 0;
}
