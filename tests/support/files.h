// A private folder for one test, and whole-file reads and writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tarsel::test {

// A private folder, removed with everything in it.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX suffix in place and creates the folder for the owner only. A
  // failure throws, so no test runs without its folder.
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarsel-gtest-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removal errors are swallowed so the destructor never throws.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // Only joins the name to the folder; nothing is created on disk.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps bytes as they are. A missing file gives an empty string rather than an error.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces any existing content. Write failures go unreported.
inline void writeText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tarsel::test
