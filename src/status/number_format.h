// Block heights as the user's locale writes decimal numbers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class NumberFormat;
U_NAMESPACE_END

namespace tarsel {

// The ICU locale id for numbers: the process's LC_NUMERIC as setlocale reports it, or,
// when that is only the C locale (the process never chose one, or the named locale is not
// installed), the first of LC_ALL, LC_NUMERIC and LANG that is set, since ICU carries its
// own locale data. The C and POSIX locales map to ICU's en_US_POSIX; the codeset and
// modifier of a POSIX name are dropped.
std::string numericLocaleId(std::string_view lcNumeric,
                            const std::function<const char*(const char*)>& getenv);

// numericLocaleId for this process, read now.
std::string processNumericLocaleId();

class DecimalFormatter {
 public:
  explicit DecimalFormatter(std::string_view localeId);
  DecimalFormatter(DecimalFormatter&&) noexcept;
  DecimalFormatter& operator=(DecimalFormatter&&) noexcept;
  ~DecimalFormatter();

  // Grouped as the locale groups, at most three fraction digits, none for whole numbers.
  // Empty when ICU could not make a formatter.
  std::string format(double value) const;

 private:
  std::unique_ptr<icu::NumberFormat> format_;
};

}  // namespace tarsel
