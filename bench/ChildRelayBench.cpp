// One queued frame handed to many children: the packets the child relay
// writes (StreamFrame::childPacket, a private header in front of the
// queue's shared bytes) beside a bare baseline that frames a copy of the
// frame for each child. Reports frames per second for 50 children.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "p2p/StreamFrame.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamRecords.h"

namespace {

constexpr int kChildren = 50;

SharedBytes makeFrame(std::size_t size) {
    std::vector<uint8_t> bytes(size, 0x5A);
    LIVE_CACHE2 header;
    header.usHeaderSize = LIVE_CACHE2::kSize;
    header.uRawSize = static_cast<uint32_t>(size - LIVE_CACHE2::kSize);
    header.llFrameNo = 1;
    header.cFrameType = 'P';
    header.write(bytes.data());
    return makeSharedBytes(std::move(bytes));
}

void BM_SharedChildPackets(benchmark::State& state) {
    const StreamFrame frame(makeFrame(static_cast<std::size_t>(state.range(0))));
    std::vector<GatherBuffer> queues(kChildren);
    for (auto _ : state) {
        for (auto& q : queues) q = frame.childPacket();
        benchmark::DoNotOptimize(queues.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * kChildren);
}

void BM_CopiedChildPackets(benchmark::State& state) {
    const SharedBytes frame = makeFrame(static_cast<std::size_t>(state.range(0)));
    std::vector<std::vector<uint8_t>> queues(kChildren);
    for (auto _ : state) {
        for (auto& q : queues) {
            const void* body = frame->data();
            q = StreamPacketUtils::makeStreamPacket(S2V_REP_CACHE_DATA_VER2, body, frame->size());
        }
        benchmark::DoNotOptimize(queues.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * kChildren);
}

}  // namespace

BENCHMARK(BM_SharedChildPackets)->Arg(10'000)->Arg(200'000);
BENCHMARK(BM_CopiedChildPackets)->Arg(10'000)->Arg(200'000);
