/*
 * Holds an outgoing message as two parts, a small inline head and a window on reference-counted
 * bytes, so copying it duplicates the head but only adds a reference to the rest. The constructors
 * fix the window, setHead() fills the head without touching it, and buffers() hands out both. What
 * buffers() returns points into this object and its shared bytes, so both must stay in place until
 * the write is done.
 */
#include "core/GatherBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

SharedBytes makeSharedBytes(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

GatherBuffer::GatherBuffer(SharedBytes bytes) : bytes_(std::move(bytes)) { length_ = bytes_ ? bytes_->size() : 0; }

GatherBuffer::GatherBuffer(SharedBytes bytes, std::size_t offset, std::size_t length) : bytes_(std::move(bytes)) {
    const std::size_t held = bytes_ ? bytes_->size() : 0;
    // The offset is clamped first so that held - offset_ cannot wrap: of 10 bytes, offset 8 and
    // length 5 give a slice of 2.
    offset_ = std::min(offset, held);
    length_ = std::min(length, held - offset_);
}

GatherBuffer GatherBuffer::copyOf(const void* data, std::size_t len) {
    if (data == nullptr || len == 0) return GatherBuffer();
    const auto* p = static_cast<const uint8_t*>(data);
    return GatherBuffer(makeSharedBytes(std::vector<uint8_t>(p, p + len)));
}

// The sizes are zeroed by hand; a defaulted move would copy them and leave other with a length but
// no bytes.
GatherBuffer::GatherBuffer(GatherBuffer&& other) noexcept
    : head_(other.head_),
      headSize_(std::exchange(other.headSize_, 0)),
      bytes_(std::move(other.bytes_)),
      offset_(std::exchange(other.offset_, 0)),
      length_(std::exchange(other.length_, 0)) {}

GatherBuffer& GatherBuffer::operator=(GatherBuffer&& other) noexcept {
    if (this == &other) return *this;
    head_ = other.head_;
    headSize_ = std::exchange(other.headSize_, 0);
    bytes_ = std::move(other.bytes_);
    offset_ = std::exchange(other.offset_, 0);
    length_ = std::exchange(other.length_, 0);
    return *this;
}

bool GatherBuffer::setHead(const void* data, std::size_t len) {
    if (len > kMaxHead || (len != 0 && data == nullptr)) return false;
    if (len != 0) std::memcpy(head_.data(), data, len);
    headSize_ = len;
    return true;
}

const uint8_t* GatherBuffer::sliceData() const { return bytes_ ? bytes_->data() + offset_ : nullptr; }

uint8_t GatherBuffer::operator[](std::size_t i) const {
    // With a 4-byte head and offset_ 10, index 6 reads shared byte 12.
    return i < headSize_ ? head_[i] : (*bytes_)[offset_ + (i - headSize_)];
}

std::array<boost::asio::const_buffer, 2> GatherBuffer::buffers() const {
    return {boost::asio::const_buffer(head_.data(), headSize_), boost::asio::const_buffer(sliceData(), length_)};
}

std::vector<uint8_t> GatherBuffer::flatten() const {
    std::vector<uint8_t> out;
    out.reserve(size());
    out.insert(out.end(), head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(headSize_));
    if (length_ != 0) out.insert(out.end(), sliceData(), sliceData() + length_);
    return out;
}
