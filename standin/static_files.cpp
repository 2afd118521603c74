/*
 * Serves the page's files from the folder given at construction, resolved once to its real path.
 * Each request path is unescaped, checked segment by segment, mapped to index.html when it names a
 * folder, then resolved again. It is served only if the result lies under the root and is a
 * regular file. Every refusal is the same 404, so a caller cannot tell a missing file from a
 * forbidden one. The content type is chosen by the file name's suffix.
 */
#include "static_files.h"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/glib_ptr.h"

namespace tarsel::standin {

namespace {

StaticAnswer notFound() { return {404, "text/plain; charset=utf-8", "not found\n"}; }

// Empty on any failure, such as a missing file; callers treat empty as not found.
std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Every segment must be an ordinary name: no "..", no ".", no empty ones in the middle.
bool plainSegments(std::string_view path) {
  // Looping while start <= size visits a final empty segment: "a/" gives "a" and a trailing "",
  // which is allowed, while "a//b" has an empty middle segment and is refused.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// The first matching suffix wins, and matching is case-sensitive, so "LOGO.PNG" becomes
// application/octet-stream.
std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".map", "application/json"},
  }};
  for (const auto& [suffix, type] : kTypes) {
    if (name.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(const std::string& root) : root_(realPath(root)) {
  struct stat info {};
  if (root_.empty() || ::stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("the page folder " + root + " is not a folder");
  }
}

StaticAnswer StaticFiles::get(std::string_view encodedPath) const {
  // An escaped slash or NUL could smuggle a separator past the segment check.
  GCharPtr decoded(g_uri_unescape_segment(encodedPath.data(), encodedPath.data() + encodedPath.size(), "/"));
  if (!decoded || decoded.get()[0] != '/') return notFound();
  std::string relative(decoded.get() + 1);
  if (!plainSegments(relative)) return notFound();
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
  if (relative.empty() || relative.back() == '/') relative += "index.html";

  // The real path must stay inside the folder: this also refuses symlinks out of it.
  const std::string resolved = realPath(root_ + "/" + relative);
  // Adding "/" stops a sibling from matching: with root /srv/ui, a file under /srv/ui2 is refused.
  if (resolved.empty() || !resolved.starts_with(root_ + "/")) return notFound();
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return notFound();

  gchar* contents = nullptr;
  gsize length = 0;
  // Reads the whole file into memory; owned frees GLib's buffer once the body has been copied.
  if (!g_file_get_contents(resolved.c_str(), &contents, &length, nullptr)) return notFound();
  GCharPtr owned(contents);
  return {200, std::string(contentTypeFor(resolved)), std::string(contents, length)};
}

}  // namespace tarsel::standin
