// The page's files from the --ui folder, never anything outside it.
#pragma once

#include <string>
#include <string_view>

namespace tarsel::standin {

struct StaticAnswer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

class StaticFiles {
 public:
  // `root` must be a folder; it is resolved once, so that later checks compare real paths.
  explicit StaticFiles(const std::string& root);

  // `encodedPath` is the request path as it came, percent-escapes and all.
  StaticAnswer get(std::string_view encodedPath) const;

  const std::string& root() const noexcept { return root_; }

 private:
  std::string root_;  // real path, no trailing slash
};

std::string_view contentTypeFor(std::string_view fileName);

}  // namespace tarsel::standin
