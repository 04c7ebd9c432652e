#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// A listener on 127.0.0.1 that never accepts and whose accept queue is
// already full, so a further connect gets no answer at all (its SYNs are
// dropped) until the connecting side gives up.
class StuckTcpListener {
public:
    StuckTcpListener();
    ~StuckTcpListener();
    StuckTcpListener(const StuckTcpListener&) = delete;
    StuckTcpListener& operator=(const StuckTcpListener&) = delete;

    uint16_t port() const { return port_; }
    // False when the queue could not be filled on this machine.
    bool stuck() const { return stuck_; }

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    bool stuck_ = false;
    std::vector<int> fillers_;
};

}  // namespace testsupport
