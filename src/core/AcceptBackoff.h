#pragma once

#include <chrono>
#include <cstdint>

#include <boost/system/error_code.hpp>

// The pace of an accept loop while the process is out of descriptors or
// memory. Such a failure leaves the connection in the backlog, so an accept
// re-armed at once fails again at once: the loop would spin and log without
// end. Instead the next try waits, 100 ms at first and doubling up to 1 s,
// and only the first failure of a burst is logged. Any retry loop that a
// lasting shortage keeps failing paces itself the same way with delays of
// its own (the peer listener's start with no free port). One loop only; not
// thread-safe (a loop's completions never overlap).
class AcceptBackoff {
public:
    struct Delays {
        std::chrono::milliseconds first{100};
        std::chrono::milliseconds max{1000};
    };

    struct Step {
        std::chrono::milliseconds delay;  // before the next accept
        bool firstOfBurst;                // log this failure; the rest of the burst stays quiet
    };

    AcceptBackoff() = default;
    explicit AcceptBackoff(Delays delays) : delays_(delays) {}

    // EMFILE, ENFILE, ENOBUFS, ENOMEM: failures that only time can cure.
    static bool isResourceExhaustion(const boost::system::error_code& ec);

    Step onExhausted();
    // Any other outcome ends a burst; returns how many failures it had.
    uint64_t onRecovered();

private:
    Delays delays_;
    std::chrono::milliseconds next_{0};
    uint64_t failures_ = 0;
};
