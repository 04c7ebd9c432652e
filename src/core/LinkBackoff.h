#pragma once

#include <chrono>
#include <cstdint>
#include <random>

// The pace of a link's retries (reconnects, re-requests). Failures in a row
// form an episode: each retry of it waits longer, doubling from `first` up to
// `max`, each wait shortened by a random share of up to `jitter` so that
// many agents that failed together do not retry together. A success ends
// the episode and the next failure starts over. Only the first failure of an
// episode is meant to be logged; the success reports how many there were.
// One owner, one thread (a strand).
class LinkBackoff {
public:
    struct Delays {
        std::chrono::milliseconds first{500};
        std::chrono::milliseconds max{10000};
        // Share of each wait that may be cut off at random, 0 to 1.
        double jitter = 0.2;
        // The first retry of an episode goes at once: a link that was fine
        // is replaced without delay; only repeated failures are slowed.
        bool firstAtOnce = true;
    };

    struct Step {
        std::chrono::milliseconds delay;  // before the retry
        bool firstOfEpisode;              // log this failure; the rest stay quiet
        uint64_t failures;                // in the episode so far, this one included
    };

    LinkBackoff();
    explicit LinkBackoff(Delays delays);

    Step onFailure();
    // Ends the episode; returns how many failures it had (0: none ran).
    uint64_t onSuccess();
    uint64_t failures() const { return failures_; }
    // The wait of the n-th growing retry (0: none), jitter applied; for a
    // pace that counts its failures itself.
    std::chrono::milliseconds delayFor(uint64_t waits);
    const Delays& delays() const { return delays_; }

private:
    Delays delays_;
    uint64_t failures_ = 0;
    std::minstd_rand random_;
};

// The pace of an accept loop while the process is out of descriptors or
// memory. Such a failure leaves the connection in the backlog, so an accept
// re-armed at once fails again at once and the loop would spin and log
// without end: the next try waits, 100 ms at first and doubling up to 1 s.
// No jitter: one process, nobody to spread from.
inline constexpr LinkBackoff::Delays kAcceptRetryDelays{std::chrono::milliseconds(100),
                                                        std::chrono::milliseconds(1000), 0.0, false};
