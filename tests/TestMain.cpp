// The main of every test program: each test process gets a network stack of
// its own before anything else runs, so the suite binds fixed ports (the peer
// range, the player ports, the alive-check port) without meeting an agent or
// another test run on this machine, and nothing it sends can leave loopback.
#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PrivateNetwork.h"

int main(int argc, char** argv) {
    if (std::getenv("AGENT_TEST_SHARED_NETWORK") == nullptr) {
        const std::string problem = testsupport::enterPrivateNetwork();
        if (!problem.empty()) {
            std::fprintf(stderr,
                         "warning: tests run in this machine's own network (%s); "
                         "run them as root for a private one\n",
                         problem.c_str());
        }
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
