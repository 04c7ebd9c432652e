#pragma once

#include <string>

namespace testsupport {

// Moves the calling process into a network namespace of its own with only
// loopback, brought up. Call it before any thread starts: the namespace
// belongs to the calling thread and is inherited by threads and children made
// after it. Returns what went wrong, or nothing.
std::string enterPrivateNetwork();

// True once enterPrivateNetwork() made the namespace.
bool inPrivateNetwork();

}  // namespace testsupport
