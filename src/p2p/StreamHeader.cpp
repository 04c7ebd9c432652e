#include "p2p/StreamHeader.h"

#include <mutex>

uint32_t StreamHeader::getNVideoFourCC() const {
    std::shared_lock lock(mutex_);
    return nVideoFourCC_;
}
