#pragma once
// A static root for the fuzz targets, made once per process below a temporary folder and
// removed at exit: files of a few sizes (a sparse one of 1 TiB), folders with and without an
// index, and beside the root a secret file and a folder whose name begins with the root's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace scamscope::fuzz {

class StaticRoot {
 public:
  static const StaticRoot& get() {
    static const StaticRoot root;
    return root;
  }
  const std::filesystem::path& root() const { return root_; }
  const std::string& rootText() const { return rootText_; }
  std::uint64_t sparseSize() const { return sparseSize_; }
  ~StaticRoot() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  StaticRoot(const StaticRoot&) = delete;
  StaticRoot& operator=(const StaticRoot&) = delete;

 private:
  StaticRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "scamscope-fuzz-static-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    base_ = tmpl;
    root_ = base_ / "web";
    rootText_ = root_.string();
    write(root_ / "index.html", "<p>home</p>");
    write(root_ / "a.txt", std::string(1000, 'a'));
    write(root_ / "one.bin", "1");
    write(root_ / "empty.txt", "");
    write(root_ / "sub" / "index.html", "<p>sub</p>");
    write(root_ / "sub" / "deeper" / "b.css", "b{}");
    std::filesystem::create_directories(root_ / "no-index");
    write(base_ / "secret.txt", "secret");
    write(base_ / "web-sibling" / "index.html", "sibling");
    // A large file without its blocks, for ranges near the top of the numbers.
    const int fd = ::open((root_ / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die("open sparse.bin");
    for (std::uint64_t size = std::uint64_t{1} << 40; size > 0; size >>= 4) {
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
        sparseSize_ = size;
        break;
      }
    }
    ::close(fd);
  }

  static void write(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "static root: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }

  std::filesystem::path base_, root_;
  std::string rootText_;
  std::uint64_t sparseSize_ = 0;
};

}  // namespace scamscope::fuzz
