#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

// Bytes that never change once made. A frame is read into one of these and
// from then on the stream queue, the player's write queue and every child's
// write queue hold the same bytes by reference.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

SharedBytes makeSharedBytes(std::vector<uint8_t> bytes);

// One outgoing message or packet: up to kMaxHead private bytes in front of a
// slice of shared bytes. Writers send both parts as one gather write, so only
// the few bytes that differ per receiver are ever this message's own; the
// slice is never copied on the send path. Copies share the slice.
class GatherBuffer {
public:
    static constexpr std::size_t kMaxHead = 32;

    GatherBuffer() = default;
    // The whole of bytes.
    explicit GatherBuffer(SharedBytes bytes);
    // bytes[offset, offset + length), clamped to what bytes holds.
    GatherBuffer(SharedBytes bytes, std::size_t offset, std::size_t length);
    // A buffer of its own holding a copy of data (one allocation).
    static GatherBuffer copyOf(const void* data, std::size_t len);

    GatherBuffer(const GatherBuffer&) = default;
    GatherBuffer& operator=(const GatherBuffer&) = default;
    // A moved-from buffer is empty.
    GatherBuffer(GatherBuffer&& other) noexcept;
    GatherBuffer& operator=(GatherBuffer&& other) noexcept;

    // Replaces the private head; false, and nothing changed, past kMaxHead.
    bool setHead(const void* data, std::size_t len);

    std::size_t size() const { return headSize_ + length_; }
    bool empty() const { return size() == 0; }
    std::size_t headSize() const { return headSize_; }
    const uint8_t* headData() const { return head_.data(); }
    // The shared part: its owner and the slice taken of it.
    const SharedBytes& shared() const { return bytes_; }
    const uint8_t* sliceData() const;
    std::size_t sliceSize() const { return length_; }

    // Byte i of the whole message (head first); i < size().
    uint8_t operator[](std::size_t i) const;
    // Both parts, for a gather write.
    std::array<boost::asio::const_buffer, 2> buffers() const;
    // The whole message in one piece: for tests and diagnostics, never on a
    // send path.
    std::vector<uint8_t> flatten() const;

private:
    std::array<uint8_t, kMaxHead> head_{};
    std::size_t headSize_ = 0;
    SharedBytes bytes_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
};
