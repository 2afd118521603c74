// TCP ports on 127.0.0.1 for tests: bind one, learn which it is, see whether it answers.
#pragma once

#include <cstdint>

namespace tarsel::test {

// A TCP socket bound to 127.0.0.1:port (0: any free port), or -1. The caller closes it.
int bindLoopback(std::uint16_t port);
// The local port a bound socket has.
std::uint16_t portOf(int fd);
// Whether something accepts connections on 127.0.0.1:port.
bool acceptsOnLoopback(std::uint16_t port);
// The lower of two neighbouring ports that were both free a moment ago, or 0.
std::uint16_t freeLoopbackPortPair();

}  // namespace tarsel::test
