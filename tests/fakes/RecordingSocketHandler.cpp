/*
 * Turns each socket callback into an Event and appends it to one list, so the order between
 * connects, data, texts and errors is kept. The callbacks run on the socket's side while the test
 * reads copies or polls with the bounded waits. Holding uses a mutex of its own, so the test can
 * still read the events while a callback is stuck.
 */
#include "fakes/RecordingSocketHandler.h"

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include "TestSupport.h"
#include "socket/BaseSocket.h"

namespace testsupport {

// Fills in the strand flag and the time itself, overwriting the callers' placeholders. It must be
// called directly from the callback, since the flag describes the thread it runs on.
void RecordingSocketHandler::record(Event event) {
    event.onOwnStrand = strand().running_in_this_thread();
    event.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

void RecordingSocketHandler::follow(const std::shared_ptr<BaseSocket>& socket) {
    std::promise<void> done;
    // The current socket is changed on the strand, in turn with the handler's other work there. Do
    // not call this from that strand: the posted step could not run while the wait blocks it, and
    // the full 5 s would pass.
    boost::asio::post(strand(), [&] {
        setCurrentSocket(socket);
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(5));
}

void RecordingSocketHandler::hold() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    held_ = true;
}

void RecordingSocketHandler::release() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    held_ = false;
    holdCv_.notify_all();
}

void RecordingSocketHandler::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(holdMutex_);
    // Blocks the calling thread rather than deferring the work, so whatever is queued behind it on
    // the same strand waits too. After 30 s it goes on as if released.
    holdCv_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
}

void RecordingSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    // Held before recording, so the event appears, and gets its time, only after the release.
    // Connects and errors are not held.
    waitWhileHeld();
    const auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min(length, data.size()));
    // Bytes are cut to what the buffer has, but length keeps the reported value: length 8 with 5
    // bytes stores 5 bytes and 8.
    record(Event{Kind::Data, {}, std::string(data.begin(), end), length, false, {}});
}

void RecordingSocketHandler::handleReceiveData(const std::string& text) {
    waitWhileHeld();
    record(Event{Kind::Text, {}, text, text.size(), false, {}});
}

void RecordingSocketHandler::handleAfterConnect(const boost::system::error_code& ec) {
    record(Event{Kind::Connect, ec, {}, 0, false, {}});
}

void RecordingSocketHandler::handleErrorCode(const boost::system::error_code& ec) {
    record(Event{Kind::Error, ec, {}, 0, false, {}});
}

std::vector<RecordingSocketHandler::Event> RecordingSocketHandler::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<RecordingSocketHandler::Event> RecordingSocketHandler::eventsOf(Kind kind) const {
    std::vector<Event> out;
    for (auto& e : events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::string RecordingSocketHandler::receivedBytes() const {
    std::string out;
    // Only Data events count here, so text messages never help waitForBytes reach its number.
    for (auto& e : eventsOf(Kind::Data)) out += e.bytes;
    return out;
}

bool RecordingSocketHandler::waitForCount(Kind kind, size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return count(kind) >= n; }, bound);
}

bool RecordingSocketHandler::waitForBytes(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return receivedBytes().size() >= n; }, bound);
}

}  // namespace testsupport
