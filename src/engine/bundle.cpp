#include "engine/bundle.h"

#include <unistd.h>

#include <system_error>

namespace tarsel {

std::filesystem::path bundleRoot() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path().parent_path().parent_path();
}

EngineLayout engineLayout(const std::filesystem::path& root) {
  // Wire name: the bundle layout's program folder, as the engine's packaging lays it out.
  const auto bin = root / "Contents" / "MacOS";
  return {bin / "derevo-zizuva-zuvara", bin / "reveze-viziza", root / "Contents" / "Resources" / "ui"};
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace tarsel
