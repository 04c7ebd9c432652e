#pragma once

#include <string>

namespace testsupport {

// A LAN interface in the test process's own network namespace: a veth pair
// eth0 (with kAddress/24) and eth0p, both ends inside, both up. An agent
// started after it finds kAddress as its local address, as on a machine with
// an Ethernet port, and that address reaches it like loopback does.
//
// Only inside the private network the tests' main makes (it needs root and
// would otherwise touch the machine's own network): ready() is false and
// problem() says why. The destructor removes the pair.
class LanInterface {
public:
    static constexpr const char* kName = "eth0";
    static constexpr const char* kAddress = "10.44.0.2";

    LanInterface();
    ~LanInterface();
    LanInterface(const LanInterface&) = delete;
    LanInterface& operator=(const LanInterface&) = delete;

    bool ready() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    std::string problem_;
    bool made_ = false;
};

}  // namespace testsupport
