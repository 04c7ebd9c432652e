// What the player's route allocates per frame once a stream runs steadily:
// a fake parent peer (its own thread) feeds an 8 Mbit/s-like stream (video
// frames of 16-44 KiB, a 200 KiB key frame every 60, audio of ~340 bytes in
// between, a status record every 30 video frames) into the real session:
// parent link, stream queue, P2P and broadcast managers, player handler and
// the player's WebSocket, read by a player on a thread of its own.
//
// Frames are sent at their stream times (about 77 a second), so a run
// takes (warm-up + frames) / 77 seconds.
//
// Every allocation of this program (malloc and its kin, which operator new
// and Asio's handler memory use) is counted while the measured frames pass,
// but only on the threads that run the agent's I/O context: the fake
// parent's and the player's own work is not the agent's. The warm-up runs
// more than the queue's 11 s window of frame times, so frames are dropped
// from the queue as new ones come, as in a long broadcast.
//
// Reported per frame: allocations and allocated bytes (0 means the route
// takes everything it needs from memory it used before), and the pool's
// share of buffers reused. With --where, the call sites of the counted
// allocations are printed (build with -DAGENT_PROFILE=ON for whole stacks).
//
// Usage: PlayerRouteAllocBench [--frames=1500] [--warmup=2000] [--where]
#include <execinfo.h>
#include <sys/resource.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "AgentParts.h"
#include "BenchText.h"
#include "StreamPlan.h"
#include "TestSupport.h"
#include "core/BaseHandler.h"
#include "core/BufferPool.h"
#include "core/WireBytes.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamRecords.h"
#include "session/BroadManager.h"
#include "session/PlayerSessionRig.h"

// ---- the counting allocator ----------------------------------------------

namespace {

std::atomic<bool> gCounting{false};
std::atomic<boost::asio::io_context*> gAgentContext{nullptr};
std::atomic<uint64_t> gAllocs{0};
std::atomic<uint64_t> gBytes{0};
bool gWhere = false;

// Call sites of counted allocations (--where).
constexpr std::size_t kMaxSites = 4096;
constexpr int kDepth = 24;
struct Site {
    void* frames[kDepth];
    int depth = 0;
    std::size_t bytes = 0;
};
Site gSites[kMaxSites];
std::atomic<std::size_t> gSiteCount{0};
thread_local bool tInHook = false;

void count(std::size_t n) {
    if (!gCounting.load(std::memory_order_relaxed) || tInHook) return;
    boost::asio::io_context* ioc = gAgentContext.load(std::memory_order_relaxed);
    if (ioc == nullptr || !ioc->get_executor().running_in_this_thread()) return;
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(n, std::memory_order_relaxed);
    if (!gWhere) return;
    const std::size_t at = gSiteCount.fetch_add(1);
    if (at >= kMaxSites) return;
    tInHook = true;
    gSites[at].depth = backtrace(gSites[at].frames, kDepth);
    gSites[at].bytes = n;
    tInHook = false;
}

}  // namespace

// Every allocation of the process goes through these (operator new and
// Asio's recycled handler memory included); they count and hand on to
// glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    count(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count(n);
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    count(n);
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    count(n);
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    count(n);
    void* p = __libc_memalign(align, n);
    if (p == nullptr && n != 0) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

// ---- the route -----------------------------------------------------------

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int32_t kBroadNo = 271;
constexpr int32_t kQuality = 2;          // ORI
constexpr int64_t kSecond = 10'000'000;  // frame times, 100 ns
// Frames the parent may be ahead of the player.
constexpr int64_t kWindow = 24;

// A center that takes whatever the session routes to it.
class QuietCenter : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};

std::string demangled(const char* symbol) {
    // "binary(mangled+0x12) [0x...]"
    std::string s(symbol);
    const auto open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
    const std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : mangled;
    std::free(name);
    return out.size() > 160 ? out.substr(0, 160) + "..." : out;
}

void printSites() {
    const std::size_t n = std::min(gSiteCount.load(), kMaxSites);
    std::map<std::string, std::pair<std::size_t, std::size_t>> bySite;  // stack -> count, bytes
    for (std::size_t i = 0; i < n; ++i) {
        char** symbols = backtrace_symbols(gSites[i].frames, gSites[i].depth);
        std::string stack;
        // Frames 0-1 are this hook and the allocator.
        for (int f = 2; f < gSites[i].depth && symbols; ++f) stack += "    " + demangled(symbols[f]) + "\n";
        std::free(symbols);
        auto& entry = bySite[stack];
        ++entry.first;
        entry.second += gSites[i].bytes;
    }
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> sorted(bySite.begin(), bySite.end());
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
    for (const auto& [stack, c] : sorted)
        std::printf("%zu allocations, %zu bytes at\n%s\n", c.first, c.second, stack.c_str());
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = benchtext::parseArgs(argc, argv);
    const int64_t frames = args.count("frames") ? std::stoll(args["frames"]) : 1500;
    const int64_t warmup = args.count("warmup") ? std::stoll(args["warmup"]) : 2000;
    gWhere = args.count("where") != 0;
    if (gWhere) {
        // The first backtrace loads the unwinder, which allocates.
        void* warm[2];
        backtrace(warm, 2);
    }

    BroadManager::Parts parts = AgentParts::broad();
    parts.handlers.erase(MsgTarget::GatewaySocketHandler);
    parts.handlers.erase(MsgTarget::AliveChkSocketHandler);
    parts.handlers.erase(MsgTarget::UPnPSocketHandler);
    parts.handlers[MsgTarget::CenterSocketHandler] = [](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) {
        return std::static_pointer_cast<BaseHandler>(std::make_shared<QuietCenter>(ioc, std::move(m)));
    };
    testsupport::PlayerSessionRig rig;
    gAgentContext = &rig.io.ioc;
    if (!rig.start(std::move(parts), kBroadNo, [](BroadInfo& info) {
            info.mySess = 1234;
            info.ssBuf = 3;
        })) {
        std::fprintf(stderr, "the session did not start\n");
        return 1;
    }
    const std::string init = json{
        {"SVC", 4},
        {"DATA",
         {{"APPDATA", ""},
          {"CIP", "127.0.0.1"},
          {"CPORT", 1},
          {"PARENTBNO", 0},
          {"SSBUF", 3},
          {"QUALITY", kQuality},
          {"TICKET", "t"},
          {"TICKETLEN", 1}}}}.dump();
    if (rig.player->send(init, true) || !testsupport::waitFor([&] { return rig.qualityWatched(kQuality); }, 5s)) {
        std::fprintf(stderr, "the quality was not watched\n");
        return 1;
    }

    testsupport::FakeParentPeer::Script script;
    script.cacheAnswer.push_back({S2V_REP_PUSH_FRAME, {}});
    testsupport::FakeParentPeer parent(script);
    auto doc = std::make_shared<json>(
        json{{"parentIp", "127.0.0.1"}, {"parentPort", parent.port()}, {"parentSess", 7}, {"parentType", 0}});
    rig.broad->post(Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, kBroadNo, kQuality, doc));
    if (!parent.waitForPacket(V2S_REQ_CACHE_DATA_VER2, 1, 10s)) {
        std::fprintf(stderr, "the parent link did not ask for frames\n");
        return 1;
    }

    StreamPlan stream(47);
    int64_t sent = 0, received = 0;
    uint32_t statusKey = 0;
    // Frames go out at their stream time, as a live parent sends them: the
    // parent link refuses a stream that runs ahead of the agent's clock.
    const auto start = std::chrono::steady_clock::now();
    std::optional<StreamPlan::Frame> next;
    // Sends frames up to `until`, never more than kWindow ahead of the
    // player; false when the player stops getting them.
    auto play = [&](int64_t until) {
        while (received < until) {
            while (sent < until && sent - received < kWindow) {
                if (!next) next = stream.next();
                const auto due = start + std::chrono::nanoseconds(next->offsetNs);
                // While the player has frames to read, read them first.
                if (sent > received && std::chrono::steady_clock::now() < due) break;
                std::this_thread::sleep_until(due);
                testsupport::LiveFrameSpec spec;
                spec.frameNo = next->frameNo;
                spec.ext = 4;
                spec.pts = kSecond + next->offsetNs / 100;
                spec.type = next->type;
                spec.raw = next->bytes;
                parent.send(0, S2V_REP_CACHE_DATA_VER2, testsupport::makeLiveCache2(spec));
                if (next->statusAfter) parent.sendStatus(0, ++statusKey, 30);
                next.reset();
                ++sent;
            }
            auto m = rig.player->read(5s);
            if (m.ec) return false;
            if (!m.text) ++received;
        }
        return true;
    };

    if (!play(warmup)) {
        std::fprintf(stderr, "the player stopped getting frames during the warm-up\n");
        return 1;
    }
    const BufferPool::Stats before = BufferPool::process().stats();
    const long faultsBefore = minorFaults();
    const auto measureStart = std::chrono::steady_clock::now();
    gCounting = true;
    const bool ok = play(warmup + frames);
    gCounting = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
    const long faults = minorFaults() - faultsBefore;
    const BufferPool::Stats after = BufferPool::process().stats();
    if (!ok) {
        std::fprintf(stderr, "the player stopped getting frames\n");
        return 1;
    }

    const double n = static_cast<double>(frames);
    const uint64_t taken = after.taken - before.taken;
    std::printf(
        "frames %lld  allocations %llu (%.3f a frame)  bytes %llu (%.1f a frame)  pool buffers reused %.1f %%\n",
        static_cast<long long>(frames), static_cast<unsigned long long>(gAllocs.load()),
        static_cast<double>(gAllocs.load()) / n, static_cast<unsigned long long>(gBytes.load()),
        static_cast<double>(gBytes.load()) / n,
        taken ? 100.0 * static_cast<double>(after.reused - before.reused) / static_cast<double>(taken) : 0.0);
    // The whole process's, the fake parent's and the player's included.
    std::printf("pool buffers made %llu  page faults %ld (%.1f a second, whole process)\n",
                static_cast<unsigned long long>(taken - (after.reused - before.reused)), faults,
                seconds > 0 ? static_cast<double>(faults) / seconds : 0.0);
    if (gWhere) printSites();
    gAgentContext = nullptr;
    return 0;
}
