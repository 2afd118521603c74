// Translation: the program's texts are English in the sources and read in the user's
// language (LANGUAGE, LC_MESSAGES) from the catalogues of the text domain GETTEXT_PACKAGE.
//
// A fixed text is a `Text`, defined in its subsystem's texts header with its English words
// marked by N_() (so xgettext finds them); it is looked up each time it is read, so the
// catalogue bound at start-up applies, and a constant stays a constant. _() translates a
// text where it stands.
#pragma once

#include <glib/gi18n-lib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarsel {

class Text {
 public:
  explicit constexpr Text(const char* english) : english_(english) {}

  // The words in the user's language; the English ones where no catalogue has them.
  const char* c_str() const { return g_dgettext(GETTEXT_PACKAGE, english_); }
  operator std::string_view() const { return c_str(); }  // NOLINT(google-explicit-constructor)
  constexpr const char* english() const { return english_; }

  friend bool operator==(const Text& a, std::string_view b) { return std::string_view(a) == b; }

 private:
  const char* english_;
};

inline std::string operator+(const std::string& a, const Text& b) { return a + b.c_str(); }
inline std::string operator+(const Text& a, const std::string& b) { return a.c_str() + b; }

// Where the catalogues are: the bundle's own Contents/Resources/locale when it has one (a
// run from the build tree), else <prefix>/share/locale beside the installed bundle
// (<prefix>/lib/tarsel-wallet).
std::filesystem::path localeDirFor(const std::filesystem::path& bundleRoot);

// Binds the text domain to that folder, in UTF-8. Call once, before any text is read;
// setlocale must have run.
void bindTranslations(const std::filesystem::path& localeDir);

}  // namespace tarsel
