/*
 * Keeps one stream's decoded description and its raw header bytes behind a reader-writer lock. A
 * received body is parsed before the lock is taken, then copied in as one step; readers get
 * copies, so nothing they hold refers to guarded state.
 */
#include "p2p/StreamHeader.h"

#include <mutex>

#include "core/Logger.h"

void StreamHeader::setHeader(const LIVE_INIT_HEADER_VER2& header) {
    if (!header.hasCodecCodes) {
        LOG_WARN("오디오 헤더 크기가 작아 코덱 정보를 읽을 수 없음: {}", header.uAudioHeaderSize);
    }
    std::unique_lock lock(mutex_);
    fields_.uWidth = header.uWidth;
    fields_.uHeight = header.uHeight;
    fields_.uBits_per_pixel = header.uBits_per_pixel;
    fields_.uColor_space = header.uColor_space;
    fields_.fFrame_rate = header.fFrame_rate;
    fields_.uAudioChannels = header.uAudioChannels;
    fields_.uAudioBit = header.uAudioBit;
    // One number packs two values in decimal: 480000128 gives a sampling of 48000 here and a bit
    // rate of 128 below.
    fields_.uAudioSampling = header.uAudioSampling / 10000;
    fields_.uAudioBitRate = header.uAudioSampling % 10000;
    // Without the codes the earlier ones stay.
    if (header.hasCodecCodes) {
        fields_.nAudioFourCC = header.nAudioFourCC;
        fields_.nVideoFourCC = header.nVideoFourCC;
    }
    initHeaderRaw_ = header.raw;
}

bool StreamHeader::setHeader(const uint8_t* body, std::size_t len) {
    const auto header = LIVE_INIT_HEADER_VER2::read(body, len);
    if (!header) return false;
    setHeader(*header);
    return true;
}

void StreamHeader::setFields(const StreamHeaderFields& fields) {
    std::unique_lock lock(mutex_);
    fields_ = fields;
}

StreamHeaderFields StreamHeader::getFields() const {
    std::shared_lock lock(mutex_);
    return fields_;
}

StreamHeader::RawHeader StreamHeader::getInitHeaderRaw() const {
    std::shared_lock lock(mutex_);
    return initHeaderRaw_;
}

uint32_t StreamHeader::getNVideoFourCC() const {
    std::shared_lock lock(mutex_);
    return fields_.nVideoFourCC;
}

float StreamHeader::getFrameRate() const {
    std::shared_lock lock(mutex_);
    return fields_.fFrame_rate;
}

int32_t StreamHeader::getFramesPerSecond() const {
    // getFrameRate takes the lock itself; holding it here too would lock a shared_mutex twice on
    // one thread, which is undefined.
    const float rate = getFrameRate();
    // The negated test also catches NaN, and the upper bound keeps the cast within int32_t. 29.97
    // gives 29.
    if (!(rate >= 0.0f) || rate >= 100000.0f) return 0;
    return static_cast<int32_t>(rate);
}
