// Keeps other processes of the same user out of this one: once it is not dumpable, its
// /proc entries (memory, descriptors, environment) belong to root, and only a process
// with ptrace rights over it can read them. Call first thing in main, before any thread.
#pragma once

#include <sys/prctl.h>

namespace tarsel {

inline bool makeUndumpable() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace tarsel
