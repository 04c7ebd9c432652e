// Messages per second through BaseAsyncActor::post, beside a raw asio::post of
// the same Message to a strand, in the same run. Goal: delivery costs at most
// 1.3x the raw post.
//
// Shape: actors hand a message on as they handle one (a relay around a ring of
// one or many actors), the way handlers and managers pass work in the agent.
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/BaseAsyncActor.h"

namespace {

constexpr int kHops = 10000;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

Message makeMessage(int hop) { return Message(MsgTarget::BroadManager, MsgAction::Start, hop, -1); }

class RelayActor : public BaseAsyncActor {
public:
    using BaseAsyncActor::BaseAsyncActor;
    void onMessage(const Message& msg) override {
        if (msg.broadNo >= kHops) return;
        next_->post(makeMessage(msg.broadNo + 1));
    }
    RelayActor* next_ = nullptr;
};

struct RawRing {
    std::vector<Strand> strands;
    void relay(int at, Message msg) {
        if (msg.broadNo >= kHops) return;
        const int next = (at + 1) % static_cast<int>(strands.size());
        boost::asio::post(strands[next], [this, next, m = makeMessage(msg.broadNo + 1)]() mutable {
            relay(next, std::move(m));
        });
    }
};

// libstdc++ updates shared_ptr counts without atomic instructions until the
// process starts its first thread, and the 4-thread shapes start threads part
// way through the run. The agent always runs several threads, so start one
// before any shape runs: every shape then pays what it pays in the agent,
// whatever its place in the run.
const bool kThreadedFromStart = [] {
    std::thread([] {}).join();
    return true;
}();

// The relays run on `threads` workers of one context; one relay per actor of
// the ring keeps every worker busy when there are enough actors.
void runContext(boost::asio::io_context& ioc, int threads) {
    if (threads == 1) {
        ioc.run();
    } else {
        std::vector<std::thread> w;
        for (int i = 0; i < threads; ++i) w.emplace_back([&] { ioc.run(); });
        for (auto& t : w) t.join();
    }
    ioc.restart();
}

void BM_RawStrandPost(benchmark::State& state) {
    const int ringSize = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    boost::asio::io_context ioc;
    RawRing ring;
    for (int i = 0; i < ringSize; ++i) ring.strands.push_back(boost::asio::make_strand(ioc));
    const int relays = ringSize == 1 ? 1 : threads;
    for (auto _ : state) {
        for (int r = 0; r < relays; ++r) {
            const int start = r * ringSize / relays;
            boost::asio::post(ring.strands[start], [&ring, start] { ring.relay(start, makeMessage(0)); });
        }
        runContext(ioc, threads);
    }
    state.SetItemsProcessed(state.iterations() * kHops * relays);
}

void BM_ActorPost(benchmark::State& state) {
    const int ringSize = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    boost::asio::io_context ioc;
    std::vector<std::shared_ptr<RelayActor>> ring;
    for (int i = 0; i < ringSize; ++i) ring.push_back(std::make_shared<RelayActor>(ioc));
    for (int i = 0; i < ringSize; ++i) ring[i]->next_ = ring[(i + 1) % ringSize].get();
    const int relays = ringSize == 1 ? 1 : threads;
    for (auto _ : state) {
        for (int r = 0; r < relays; ++r) ring[r * ringSize / relays]->post(makeMessage(0));
        runContext(ioc, threads);
    }
    state.SetItemsProcessed(state.iterations() * kHops * relays);
}

}  // namespace

// {actors in the ring, worker threads}
BENCHMARK(BM_RawStrandPost)->Args({1, 1})->Args({64, 1})->Args({64, 4})->UseRealTime();
BENCHMARK(BM_ActorPost)->Args({1, 1})->Args({64, 1})->Args({64, 4})->UseRealTime();
