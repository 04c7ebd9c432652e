#pragma once

#include <cstdint>

#include <boost/asio/steady_timer.hpp>

// A timer wait whose time has come has its completion queued already, and
// no cancel reaches it: it would still run with success after the caller
// was told to stop. Each arming or settling starts a new round; a wait
// that captured an older round does nothing. One strand only.
class TimerRound {
public:
    // The round a wait armed now belongs to.
    uint64_t arm() { return ++round_; }
    // Ends every wait armed so far, the queued ones included.
    void settle(boost::asio::steady_timer* timer) {
        ++round_;
        if (timer != nullptr) timer->cancel();
    }
    bool isCurrent(uint64_t round) const { return round == round_; }

private:
    uint64_t round_ = 0;
};
