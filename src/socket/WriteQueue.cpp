/*
 * Holds outgoing messages in order and lets one batch be written at a time. Pushed entries wait
 * until startWrite moves some from the front into a batch; consume then tracks partial writes, and
 * finishWrite hands the entries back and frees the queue for the next batch. The byte and cost
 * totals cover waiting and in-flight entries alike.
 */
#include "socket/WriteQueue.h"

#include <algorithm>

void WriteQueue::push(Entry entry) {
    bytes_ += entry.bytes.size();
    cost_ += entry.cost;
    waiting_.push_back(std::move(entry));
}

std::shared_ptr<WriteQueue::Batch> WriteQueue::startWrite(bool gather) {
    // Null means either that a batch is still in flight or that nothing waits.
    if (inFlight_ || waiting_.empty()) return nullptr;
    auto batch = std::allocate_shared<Batch>(RecyclingAllocator<Batch>());
    std::size_t buffers = 0;
    while (!waiting_.empty()) {
        const Entry& next = waiting_.front();
        const std::size_t parts = (next.bytes.headSize() > 0 ? 1 : 0) + (next.bytes.sliceSize() > 0 ? 1 : 0);
        // The first entry goes whatever its size; later ones only within both bounds.
        if (!batch->entries.empty() &&
            (buffers + parts > kMaxBuffersPerWrite || batch->bytes + next.bytes.size() > kMaxBytesPerWrite))
            break;
        buffers += parts;
        batch->bytes += next.bytes.size();
        batch->entries.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        if (!gather) break;
    }
    // Views into the entries: reserved first, they stay where they are.
    batch->buffers.reserve(2 * batch->entries.size());
    for (const auto& entry : batch->entries)
        for (const auto& part : entry.bytes.buffers())
            if (part.size() > 0) batch->buffers.push_back(part);
    inFlight_ = batch;
    return batch;
}

// Returns true once nothing is left to write. With buffers of 10 and 20 bytes, n = 15 erases the
// first and moves the second on by 5, leaving 15.
bool WriteQueue::Batch::consume(std::size_t n) {
    std::size_t done = 0;
    while (done < buffers.size() && n >= buffers[done].size()) n -= buffers[done++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
    if (!buffers.empty()) buffers.front() += n;
    return buffers.empty();
}

WriteQueue::Entries WriteQueue::finishWrite() {
    if (!inFlight_) return {};
    Entries written = std::move(inFlight_->entries);
    inFlight_.reset();
    for (const auto& entry : written) uncount(entry);
    return written;
}

void WriteQueue::clear() {
    waiting_.clear();
    inFlight_.reset();
    bytes_ = 0;
    cost_ = 0;
}

std::size_t WriteQueue::dropWaitingIf(const std::function<bool(const Entry&)>& drop) {
    std::size_t dropped = 0;
    // Unlike remove_if, the partition leaves the dropped entries intact at the tail, so their
    // sizes can still be uncounted; the batch in flight is untouched.
    const auto kept = std::stable_partition(waiting_.begin(), waiting_.end(),
                                            [&](const Entry& entry) { return !drop(entry); });
    for (auto it = kept; it != waiting_.end(); ++it) {
        dropped += it->cost;
        uncount(*it);
    }
    waiting_.erase(kept, waiting_.end());
    return dropped;
}

void WriteQueue::popWaiting() {
    if (waiting_.empty()) return;
    uncount(waiting_.front());
    waiting_.pop_front();
}

void WriteQueue::uncount(const Entry& entry) {
    // Clamped, so the unsigned totals stop at zero instead of wrapping.
    bytes_ -= std::min(bytes_, entry.bytes.size());
    cost_ -= std::min(cost_, entry.cost);
}
