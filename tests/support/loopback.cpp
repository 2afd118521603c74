#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarsel::test {
namespace {

// The address and port are converted to network byte order, as bind and connect expect.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

int bindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  // On a failed bind the socket is closed here, so callers only ever own a descriptor when they
  // get one back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  // A failed query gives 0, which is also what the caller passed to bind for "any port".
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool acceptsOnLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  // The socket is closed whether or not connect succeeds, so a probe never leaks a descriptor.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t freeLoopbackPortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Binding port 0 lets the kernel pick a free port, say 40000; the next line then tries to bind
    // 40001.
    const int a = bindLoopback(0);
    if (a < 0) continue;
    const std::uint16_t p = portOf(a);
    // The p < 65535 check keeps p + 1 from wrapping to 0, which would mean "any port".
    const int b = p > 0 && p < 65535 ? bindLoopback(static_cast<std::uint16_t>(p + 1)) : -1;
    ::close(a);
    if (b >= 0) {
      ::close(b);
      return p;
    }
  }
  // After 50 failed attempts 0 is returned.
  return 0;
}

}  // namespace tarsel::test
