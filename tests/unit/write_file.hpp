#pragma once
// A file written whole by a test, its folders made first.
#include <filesystem>
#include <fstream>
#include <string_view>

namespace scamscope::test {

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace scamscope::test
