// The stream queue at the sizes and rates of the highest quality (8000K:
// 60 video frames a second at 8 Mbit/s with a key frame every 2 s, and AAC
// audio at about 47 frames a second), beside a plain ordered map of shared
// buffers under one mutex doing the same work: store each frame, keep an
// 11-second window, and read every frame back for the player and the
// children (Arg: readers per frame, 1 = the player, 51 = the player and
// fifty children), building each receiver's packet from the shared bytes.
//
// The WindowMemory benchmarks report the heap held for a full 11-second
// window per payload byte (counter bytes_per_payload_byte).
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/WireBytes.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamQueue.h"

// Live heap bytes of the process, for the memory figures.
namespace {
std::atomic<int64_t> gLiveHeap{0};
}

void* operator new(std::size_t n) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    gLiveHeap.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    gLiveHeap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000;
constexpr int kVideoFps = 60;
constexpr int kGopFrames = 120;
constexpr std::size_t kVideoBytesPerSecond = 1'000'000;  // 8 Mbit/s
constexpr double kAudioFps = 48000.0 / 1024.0;
constexpr std::size_t kAudioFrameBytes = 512;
// A key frame weighs eight delta frames: 127 delta-frame sizes per GOP.
constexpr std::size_t kDeltaBytes = kVideoBytesPerSecond * kGopFrames / kVideoFps / 127;
constexpr std::size_t kKeyBytes = 8 * kDeltaBytes;

struct FrameSpec {
    int64_t frameNo;
    int64_t pts;
    char type;
    std::size_t payload;
};

// `seconds` of the 8000K stream in arrival order.
std::vector<FrameSpec> streamSpecs(int seconds) {
    std::vector<FrameSpec> out;
    int64_t no = 1;
    int video = 0;
    int audio = 0;
    const int videoFrames = seconds * kVideoFps;
    while (video < videoFrames) {
        const int64_t videoPts = int64_t{video} * kUnitsPerSecond / kVideoFps;
        const auto audioPts = static_cast<int64_t>(audio * kUnitsPerSecond / kAudioFps);
        if (audioPts < videoPts) {
            out.push_back({no++, audioPts, 'A', kAudioFrameBytes});
            ++audio;
        } else {
            const bool key = video % kGopFrames == 0;
            out.push_back({no++, videoPts, key ? 'I' : 'P', key ? kKeyBytes : kDeltaBytes});
            ++video;
        }
    }
    return out;
}

SharedBytes makeFrame(const FrameSpec& s) {
    std::vector<uint8_t> b(LIVE_CACHE2::kSize + s.payload, 0x5A);
    LIVE_CACHE2 h;
    h.usType = 1;
    h.usHeaderSize = LIVE_CACHE2::kSize;
    h.uRawSize = static_cast<uint32_t>(s.payload);
    h.llFrameNo = s.frameNo;
    h.llSeq = s.frameNo;
    h.cFrameType = s.type;
    h.llPts = 1'000'000'000 + s.pts;
    h.write(b.data());
    return makeSharedBytes(std::move(b));
}

// Three windows of stream, made once.
const std::vector<SharedBytes>& frames() {
    static const std::vector<SharedBytes> all = [] {
        std::vector<SharedBytes> out;
        for (const auto& s : streamSpecs(33)) out.push_back(makeFrame(s));
        return out;
    }();
    return all;
}

int64_t frameNoOf(const SharedBytes& b) { return wire::readI64(b->data() + LIVE_CACHE2::kFrameNoOffset); }
int64_t ptsOf(const SharedBytes& b) { return wire::readI64(b->data() + LIVE_CACHE2::kPtsOffset); }

// What every receiver does with a frame: the player's message or a child's
// packet, both referencing the stored bytes.
void relay(const SharedBytes& bytes, int64_t readers) {
    auto player = StreamPacketUtils::getStreamPacketData(bytes, 40);
    benchmark::DoNotOptimize(player);
    for (int64_t i = 1; i < readers; ++i) {
        auto child = StreamPacketUtils::makeSharedStreamPacket(S2V_REP_CACHE_DATA_VER2, bytes);
        benchmark::DoNotOptimize(child);
    }
}

// The baseline: frames by number in one map under one mutex, the window
// kept by the oldest frame's time.
class PlainFrameMap {
public:
    bool add(const SharedBytes& bytes) {
        std::lock_guard lock(mutex_);
        const int64_t no = frameNoOf(bytes);
        if (frames_.count(no) != 0) return false;
        if (!frames_.empty()) {
            const int64_t headPts = ptsOf(frames_.begin()->second);
            const int64_t pts = ptsOf(bytes);
            if (pts < headPts) return false;
            if (pts - headPts >= StreamQueue::kWindowUnits) {
                bytes_ -= frames_.begin()->second->size();
                frames_.erase(frames_.begin());
            }
        }
        frames_.emplace(no, bytes);
        bytes_ += bytes->size();
        return true;
    }
    std::size_t byteCount() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    SharedBytes get(int64_t no) const {
        std::lock_guard lock(mutex_);
        auto it = frames_.find(no);
        return it == frames_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<int64_t, SharedBytes> frames_;
    std::size_t bytes_ = 0;
};

void setCounters(benchmark::State& state, std::size_t framesPerRun, std::size_t bytesPerRun) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(framesPerRun));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytesPerRun));
    state.counters["stream_seconds_per_second"] =
        benchmark::Counter(33.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

std::size_t totalBytes() {
    std::size_t n = 0;
    for (const auto& f : frames()) n += f->size();
    return n;
}

void BM_StreamQueue_AddAndRead(benchmark::State& state) {
    const auto& all = frames();
    const int64_t readers = state.range(0);
    for (auto _ : state) {
        StreamQueue queue(1, 11);
        for (const auto& bytes : all) {
            queue.addFrame(bytes);
            const auto frame = queue.getFrameByNo(frameNoOf(bytes));
            relay(frame->data, readers);
        }
    }
    setCounters(state, all.size(), totalBytes());
}
BENCHMARK(BM_StreamQueue_AddAndRead)->Arg(1)->Arg(51)->Unit(benchmark::kMillisecond);

void BM_PlainMapUnderMutex_AddAndRead(benchmark::State& state) {
    const auto& all = frames();
    const int64_t readers = state.range(0);
    for (auto _ : state) {
        PlainFrameMap map;
        for (const auto& bytes : all) {
            map.add(bytes);
            const auto stored = map.get(frameNoOf(bytes));
            relay(stored, readers);
        }
    }
    setCounters(state, all.size(), totalBytes());
}
BENCHMARK(BM_PlainMapUnderMutex_AddAndRead)->Arg(1)->Arg(51)->Unit(benchmark::kMillisecond);

// Heap held for one full window, frames made as the framer makes them (one
// exact-size buffer each) and owned by the store alone. Two windows of
// stream go in; the store keeps the last one.
template <typename Store, typename Add, typename Payload>
void windowMemory(benchmark::State& state, Add add, Payload payload) {
    const auto specs = streamSpecs(22);
    double ratio = 0;
    for (auto _ : state) {
        const int64_t before = gLiveHeap.load();
        auto store = std::make_unique<Store>();
        for (const auto& s : specs) add(*store, makeFrame(s));
        const int64_t held = gLiveHeap.load() - before;
        ratio = static_cast<double>(held) / static_cast<double>(payload(*store));
        benchmark::DoNotOptimize(store);
    }
    state.counters["bytes_per_payload_byte"] = ratio;
}

struct QueueStore : StreamQueue {
    QueueStore() : StreamQueue(1, 11) {}
};

void BM_StreamQueue_WindowMemory(benchmark::State& state) {
    windowMemory<QueueStore>(
        state, [](QueueStore& q, SharedBytes b) { q.addFrame(std::move(b)); },
        [](QueueStore& q) { return q.byteCount(); });
}
BENCHMARK(BM_StreamQueue_WindowMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PlainMapUnderMutex_WindowMemory(benchmark::State& state) {
    windowMemory<PlainFrameMap>(
        state, [](PlainFrameMap& m, SharedBytes b) { m.add(b); },
        [](PlainFrameMap& m) { return m.byteCount(); });
}
BENCHMARK(BM_PlainMapUnderMutex_WindowMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
