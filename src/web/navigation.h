// Which navigations stay in the window: everything but http(s) to a host other than
// 127.0.0.1, which goes to the user's browser instead.
#pragma once

#include <string_view>

namespace tarsel {

bool staysInView(std::string_view uri);

}  // namespace tarsel
