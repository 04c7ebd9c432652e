#pragma once

#include <cstdint>
#include <string>

// The process's limit on open descriptors. Every player connection costs at
// least one descriptor, and the usual soft limit (256 on macOS) runs out
// after a couple of hundred players while the hard limit allows far more.
namespace platform {

struct FileLimitChange {
    uint64_t before = 0;  // soft limit found
    uint64_t after = 0;   // soft limit in force afterwards
    int error = 0;        // errno of a failed call; 0 on success
};

// Raises the soft RLIMIT_NOFILE to the hard limit (on macOS at most
// OPEN_MAX, which the system requires). Never lowers it.
FileLimitChange raiseOpenFileLimit();

}  // namespace platform
