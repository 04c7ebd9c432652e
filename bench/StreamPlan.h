#pragma once

#include <cstdint>
#include <random>

// The benchmarks' live stream in time order: 30 video frames a second of
// 16-44 KiB with a 200 KiB key frame every 2 s, about 47 audio frames a
// second of ~340 bytes interleaved by time, and a stream-status record after
// every 30th video frame. Frame numbers count every frame, audio included.
class StreamPlan {
public:
    static constexpr int kVideoFps = 30;
    static constexpr int kAudioFps = 47;
    static constexpr int kKeyEvery = 60;  // video frames: one key frame every 2 s
    static constexpr uint32_t kKeyBytes = 200 * 1024;
    static constexpr uint32_t kDeltaMin = 16 * 1024, kDeltaMax = 44 * 1024;
    static constexpr uint32_t kAudioMin = 320, kAudioMax = 360;
    static constexpr int kStatusEvery = 30;  // video frames per stream-status record

    struct Frame {
        int64_t frameNo = 0;
        int64_t offsetNs = 0;  // from the start of the stream
        char type = 'P';
        uint32_t bytes = 0;
        bool statusAfter = false;
    };

    explicit StreamPlan(uint32_t seed) : rng_(seed) {}

    Frame next() {
        const int64_t videoAt = video_ * 1'000'000'000 / kVideoFps;
        const int64_t audioAt = audio_ * 1'000'000'000 / kAudioFps;
        Frame f;
        f.frameNo = ++frameNo_;
        if (videoAt <= audioAt) {
            f.offsetNs = videoAt;
            f.type = video_ % kKeyEvery == 0 ? 'I' : 'P';
            f.bytes = f.type == 'I' ? kKeyBytes : uniform(kDeltaMin, kDeltaMax);
            ++video_;
            f.statusAfter = video_ % kStatusEvery == 0;
        } else {
            f.offsetNs = audioAt;
            f.type = 'A';
            f.bytes = uniform(kAudioMin, kAudioMax);
            ++audio_;
        }
        return f;
    }

private:
    uint32_t uniform(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }

    std::mt19937 rng_;
    int64_t frameNo_ = 0;
    int64_t video_ = 0;
    int64_t audio_ = 0;
};
