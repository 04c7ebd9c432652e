#pragma once

#include <cstdint>
#include <mutex>

// The quality the player is served and the one it asked for, the change
// between them, and the player's position in the stream. Sources of several
// qualities decide and deliver on their own strands, frame by frame; one
// lock makes each decision whole, so two of them never both take over, and
// a reader never sees half a change or a position beside another quality
// than the one it was reached with.
class QualitySwitch {
public:
    enum class Decision {
        No,        // not for the player now (queued for children only)
        Yes,       // give it to the player
        Switched,  // give it: the requested quality has become the served one with it
    };

    struct State {
        int32_t current = -1;
        int32_t requested = -1;
        // A change is staged: the served quality has passed its switching point.
        bool armed = false;
        // Link-clock milliseconds (linkClockMs) of the last change taken over;
        // 0: none yet.
        int64_t changedAtMs = 0;
        // The player's position: the newest frame given to it, and the newest
        // key frame of its queue when it was given; 0: none yet.
        int64_t lastFrameNo = 0;
        int64_t lastIFrameNo = 0;

        bool pending() const { return current != requested; }
    };

    // The player starts on this quality: served and asked for alike.
    void start(int32_t quality);
    // The player asks for another quality; it takes over in decide.
    void request(int32_t quality);

    // A frame of `quality` was just queued. The served quality feeds the
    // player until its own next key frame, which arms a pending change; the
    // requested quality takes over with its first frame that finds, once
    // armed, a key frame in its queue newer than the player's last one
    // (frame numbers compared unsigned).
    Decision decide(int32_t quality, int64_t ownLastIFrameNo);
    // A frame went to the player: its position rises to the frame and to its
    // queue's newest key frame (each a maximum, never lowered).
    void advance(int64_t frameNo, int64_t lastIFrameNo);

    int32_t current() const;
    int32_t requested() const;
    bool pending() const;
    int64_t lastFrameNo() const;
    int64_t lastIFrameNo() const;
    // All of it at one moment.
    State state() const;

private:
    mutable std::mutex mutex_;
    State state_;
};
