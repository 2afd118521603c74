/*
 * Maps the process's numeric locale to an ICU locale id and formats doubles with an ICU decimal
 * formatter built for that id. numericLocaleId takes getenv as a parameter, and
 * processNumericLocaleId supplies setlocale's answer and the real environment.
 */
#include "status/number_format.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <clocale>
#include <cstdlib>

namespace tarsel {

namespace {

bool isCLocale(std::string_view name) {
  // Cuts off the codeset and modifier: "de_DE.UTF-8@euro" gives "de_DE". An empty name counts as
  // C.
  const std::string_view base = name.substr(0, name.find_first_of(".@"));
  return base.empty() || base == "C" || base == "POSIX";
}

}  // namespace

std::string numericLocaleId(std::string_view lcNumeric,
                            const std::function<const char*(const char*)>& getenv) {
  std::string_view name = lcNumeric;
  if (isCLocale(name) && getenv) {
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
      const char* value = getenv(variable);
      if (value != nullptr && *value != '\0') {
        name = value;
        break;
      }
    }
  }
  // Reached when no getenv is given, or the first set variable is itself C or POSIX, or none is
  // set.
  if (isCLocale(name)) return "en_US_POSIX";
  return std::string(name.substr(0, name.find_first_of(".@")));
}

std::string processNumericLocaleId() {
  const char* current = std::setlocale(LC_NUMERIC, nullptr);
  return numericLocaleId(current != nullptr ? current : "", [](const char* name) { return std::getenv(name); });
}

DecimalFormatter::DecimalFormatter(std::string_view localeId) {
  const icu::Locale locale = icu::Locale::createCanonical(std::string(localeId).c_str());
  UErrorCode status = U_ZERO_ERROR;
  format_.reset(icu::NumberFormat::createInstance(locale, UNUM_DECIMAL, status));
  // A failed ICU call leaves format_ empty, so format returns empty text.
  if (U_FAILURE(status)) format_.reset();
}

DecimalFormatter::DecimalFormatter(DecimalFormatter&&) noexcept = default;
DecimalFormatter& DecimalFormatter::operator=(DecimalFormatter&&) noexcept = default;
DecimalFormatter::~DecimalFormatter() = default;

std::string DecimalFormatter::format(double value) const {
  if (!format_) return {};
  icu::UnicodeString text;
  format_->format(value, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace tarsel
