// The texts in the user's language: where the catalogues are found, and a fixed text read
// through the build tree's German catalogue and, under the C locale, in its English words.
#include "common/i18n.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>

#include "biometric/base/fingerprint_texts.h"
#include "status/status_texts.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

TEST(LocaleDir, TheBundlesOwnElseTheInstallPrefixs) {
  const fs::path root = fs::temp_directory_path() / ("tarsel-i18n-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Installed: <prefix>/lib/tarsel-wallet holds the bundle, <prefix>/share/locale the catalogues.
  const fs::path installed = root / "usr" / "lib" / "tarsel-wallet";
  fs::create_directories(installed / "Contents" / "Resources" / "ui");
  EXPECT_EQ(localeDirFor(installed), root / "usr" / "share" / "locale");
  // The build tree's bundle carries its own.
  const fs::path built = root / "build" / "Tarsel Wallet";
  fs::create_directories(built / "Contents" / "Resources" / "locale");
  EXPECT_EQ(localeDirFor(built), built / "Contents" / "Resources" / "locale");
  // A file where the folder would be is not a catalogue folder.
  const fs::path odd = root / "odd" / "lib" / "tarsel-wallet";
  fs::create_directories(odd / "Contents" / "Resources");
  std::ofstream(odd / "Contents" / "Resources" / "locale") << "x";
  EXPECT_EQ(localeDirFor(odd), root / "odd" / "share" / "locale");
  fs::remove_all(root);
}

TEST(Texts, GermanFromTheCatalogueEnglishUnderC) {
  bindTranslations(localeDirFor(TARSEL_BUNDLE_DIR));
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is not generated";
  EXPECT_EQ(std::string_view(status_text::kOpen), "Tarsel Wallet öffnen");
  EXPECT_EQ(std::string(fingerprint_text::kFailedBecause) + "x", "Die Prüfung des Fingerabdrucks war nicht erfolgreich: x");
  EXPECT_STREQ(fingerprint_text::kCancelTitle.c_str(), "Abbrechen");
  // The English words stay what the sources say, for the catalogue to be looked up by.
  EXPECT_STREQ(status_text::kOpen.english(), "Open Tarsel Wallet");

  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(std::string_view(status_text::kOpen), "Open Tarsel Wallet");
  EXPECT_STREQ(fingerprint_text::kCancelTitle.c_str(), "Cancel");
}

}  // namespace
}  // namespace tarsel
