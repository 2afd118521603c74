/*
 * Tests the bundle helpers. engineLayout joins fixed relative paths for the engine, the signer and
 * the UI onto a bundle root and keeps spaces as they are. isExecutableFile accepts a regular file
 * with execute bits and rejects a plain file, a folder and a missing path. Temporary files of each
 * kind show this.
 */
#include "engine/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarsel {
namespace {

namespace fs = std::filesystem;

TEST(EngineLayout, PathsInsideTheBundleKeepSpaces) {
  const auto layout = engineLayout("/opt/Tarsel Wallet");
  EXPECT_EQ(layout.engine, "/opt/Tarsel Wallet/Contents/MacOS/derevo-zizuva-zuvara");
  EXPECT_EQ(layout.signer, "/opt/Tarsel Wallet/Contents/MacOS/reveze-viziza");
  EXPECT_EQ(layout.ui, "/opt/Tarsel Wallet/Contents/Resources/ui");
}

TEST(IsExecutableFile, OnlyRegularFilesWithExecuteBits) {
  // The process id in the folder name keeps runs of the test that happen at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("tarsel-bundle-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "exec") << "#!/bin/sh\n";
  std::ofstream(dir / "plain") << "data";
  fs::permissions(dir / "exec", fs::perms::owner_all);
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "exec", dir / "link");
  struct Case {
    const char* name;
    bool executable;
  };
  for (const Case c : {Case{"exec", true}, Case{"plain", false}, Case{"folder", false}, Case{"missing", false},
                       Case{"link", true}}) {
    // The symlink to the executable counts as executable, so the check judges the link's target.
    EXPECT_EQ(isExecutableFile(dir / c.name), c.executable) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarsel
