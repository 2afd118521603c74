// Where the engine, the signer and the page live inside the bundle.
#pragma once

#include <filesystem>

namespace tarsel {

struct EngineLayout {
  std::filesystem::path engine;
  std::filesystem::path signer;
  std::filesystem::path ui;
};

// The bundle root is two levels above the folder of the running executable.
std::filesystem::path bundleRoot();

EngineLayout engineLayout(const std::filesystem::path& root);

// A regular file that may be executed (a directory or a file without x bits may not).
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace tarsel
