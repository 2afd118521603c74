/*
 * Finds the folder of gettext catalogues for a bundle and binds the program's text domain to it in
 * UTF-8.
 */
#include "common/i18n.h"

#include <system_error>

namespace tarsel {

std::filesystem::path localeDirFor(const std::filesystem::path& bundleRoot) {
  std::error_code ec;
  const auto own = bundleRoot / "Contents" / "Resources" / "locale";
  if (std::filesystem::is_directory(own, ec)) return own;
  // Otherwise two levels up from the bundle: /usr/lib/tarsel-wallet gives /usr/share/locale.
  return bundleRoot.parent_path().parent_path() / "share" / "locale";
}

void bindTranslations(const std::filesystem::path& localeDir) {
  bindtextdomain(GETTEXT_PACKAGE, localeDir.c_str());
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  textdomain(GETTEXT_PACKAGE);
}

}  // namespace tarsel
