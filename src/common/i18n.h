// Translation: the program's texts are English in the sources and read in the user's
// language (LANGUAGE, LC_MESSAGES) from the catalogues of the text domain GETTEXT_PACKAGE.
//
// A fixed text is a `Text`, defined in its subsystem's texts header with its English words
// marked by N_() (so xgettext finds them); it is looked up each time it is read, so the
// catalogue bound at start-up applies, and a constant stays a constant. Call sites never
// translate anything themselves. What a Text gives stays valid for the process's life (the
// catalogue stays mapped).
#pragma once

#include <glib/gi18n-lib.h>

#include <filesystem>
#include <string_view>

namespace tarsel {

class Text {
 public:
  explicit constexpr Text(const char* english) : english_(english) {}

  // The words in the user's language; the English ones where no catalogue has them.
  const char* c_str() const { return g_dgettext(GETTEXT_PACKAGE, english_); }
  operator std::string_view() const { return c_str(); }  // NOLINT(google-explicit-constructor)
  constexpr const char* english() const { return english_; }

 private:
  const char* english_;
};

// Where the catalogues are: the bundle's own Contents/Resources/locale when it has one (a
// run from the build tree), else <prefix>/share/locale beside the installed bundle
// (<prefix>/lib/tarsel-wallet).
std::filesystem::path localeDirFor(const std::filesystem::path& bundleRoot);

// Binds the text domain to that folder, in UTF-8. Call once, before any text is read;
// setlocale must have run.
void bindTranslations(const std::filesystem::path& localeDir);

}  // namespace tarsel
