#include "server/MiniUPnPWrapper.h"

#include <cstring>
#include <string>

#include <miniupnpc/upnpcommands.h>

#include "core/Logger.h"

namespace {

constexpr size_t kLanAddressCapacity = 64;

// Text the router or the library filled into a fixed buffer: never read past
// the buffer, whether or not it holds a terminating NUL.
std::string boundedText(const char* text, size_t capacity) {
    if (text == nullptr) return {};
    return std::string(text, ::strnlen(text, capacity));
}

const char* discoverErrorText(int error) {
    switch (error) {
        case 0: return "탐색은 성공했으나 발견된 UPnP 장치가 없음 (No devices found)";
        case -1: return "알 수 없는 일반 오류 (Unknown Error)";
        case -101: return "소켓 생성 또는 설정 실패 (Socket Error - 방화벽/권한 확인 필요)";
        case -102: return "메모리 할당 실패 (Memory Allocation Error)";
        default: return "정의되지 않은 에러 코드 (Undefined Error Code)";
    }
}

const char* igdStatusText(int status) {
    switch (status) {
        case 0: return "실패: IGD 장치를 찾을 수 없음 (No IGD found)";
        case 2: return "실패: IGD 장치는 발견되었으나 연결이 끊겨있음 (Found but Disconnected)";
        case 3: return "실패: UPnP 장치는 있으나 유효한 IGD가 아님 (UPnP Device found but not a valid IGD)";
        default: return "알 수 없는 상태 코드 (Unknown Status Code)";
    }
}

// UPNP_GetValidIGD over the device list, its result in the numbering of API
// 17 (0 none, 1 connected, 2 found but not usable as connected, 3 not an IGD)
// whatever the installed library's numbering.
int getValidIgd(UPNPDev* devices, UPNPUrls* urls, IGDdatas* data, char* lanAddress, int lanAddressLen) {
#if MINIUPNPC_API_VERSION >= 18
    // From API 18 on the call also reports the WAN address, and a connected
    // device with a reserved WAN address has a number of its own; older
    // libraries report such a device as found but not connected.
    char wanAddress[64] = {};
    int status = UPNP_GetValidIGD(devices, urls, data, lanAddress, lanAddressLen, wanAddress, sizeof(wanAddress));
    switch (status) {
        case 2:
        case 3: return 2;
        case 4: return 3;
        default: return status;
    }
#else
    return UPNP_GetValidIGD(devices, urls, data, lanAddress, lanAddressLen);
#endif
}

}  // namespace

MiniUPnPWrapper::MiniUPnPWrapper(int32_t discoverDelayMs) : discoverDelayMs_(discoverDelayMs) {}

MiniUPnPWrapper::~MiniUPnPWrapper() {
    // Nothing may leave a destructor: a failed cleanup is only lost state.
    try {
        upnpCleanup();
    } catch (...) {
    }
}

bool MiniUPnPWrapper::initialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) {
        LOG_INFO("MiniUPnPWrapper는 이미 초기화되었습니다.");
        return true;
    }
    return discoverAndInitIgdLocked();
}

bool MiniUPnPWrapper::discoverAndInitIgd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return discoverAndInitIgdLocked();
}

bool MiniUPnPWrapper::discoverAndInitIgdLocked() {
    // A second discovery replaces the device state of the first.
    releaseDeviceRecords();
    lanAddress_.clear();
    initialized_ = false;

    int error = 0;
    UPNPDev* devices = upnpDiscover(discoverDelayMs_, nullptr, nullptr, 0, 0, 2, &error);
    if (devices == nullptr) {
        LOG_ERROR("UPnP 디바이스 탐색 실패 [코드: {}, 원인: {}]", error, discoverErrorText(error));
        return false;
    }

    char lanAddress[kLanAddressCapacity] = {};
    igdStatus_ = getValidIgd(devices, &urls_, &data_, lanAddress, static_cast<int>(sizeof(lanAddress)));
    freeUPNPDevlist(devices);

    if (igdStatus_ == 1) {
        lanAddress_ = boundedText(lanAddress, sizeof(lanAddress));
        if (lanAddress_.empty()) {
            LOG_ERROR("IGD 탐색 성공했으나 LAN 주소가 비어 있습니다.");
            releaseDeviceRecords();
            return false;
        }
        initialized_ = true;
        LOG_INFO("UPnP IGD 탐색 및 초기화 성공. LAN 주소: {}", lanAddress_);
        return true;
    }

    LOG_ERROR("유효한 IGD 초기화 실패 [상태 코드: {}, 원인: {}]", igdStatus_, igdStatusText(igdStatus_));
    // The library fills the URL records for any device it found; they are of
    // no use without a connected device.
    releaseDeviceRecords();
    return false;
}

std::string MiniUPnPWrapper::selectServiceType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selectServiceTypeLocked();
}

std::string MiniUPnPWrapper::selectServiceTypeLocked() const {
    if (!initialized_) {
        LOG_WARN("초기화되지 않아 포트 매핑을 수행할 수 없습니다.");
        return {};
    }
    std::string first = boundedText(data_.first.servicetype, sizeof(data_.first.servicetype));
    if (!first.empty()) return first;
    return boundedText(data_.second.servicetype, sizeof(data_.second.servicetype));
}

bool MiniUPnPWrapper::addPortMapping(int32_t port, int32_t* errorCode, int32_t /*leaseUnused*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string type = selectServiceTypeLocked();
    if (type.empty()) {
        LOG_ERROR("포트 매핑 실패: serviceType가 없습니다.");
        return false;
    }
    const std::string portText = std::to_string(port);
    const int result = UPNP_AddPortMapping(urls_.controlURL, type.c_str(), portText.c_str(), portText.c_str(),
                                           lanAddress_.c_str(), description_.c_str(), protocolText(), nullptr,
                                           kLeaseDuration);
    if (errorCode != nullptr) *errorCode = result;
    if (result == 0) {
        LOG_INFO("포트 매핑 성공: {}:{} → 외부포트:{} ({})", lanAddress_, port, port, protocolText());
        return true;
    }
    LOG_ERROR("포트 매핑 실패 (code: {})", result);
    return false;
}

bool MiniUPnPWrapper::deletePortMapping(int32_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string type = selectServiceTypeLocked();
    if (type.empty()) {
        LOG_ERROR("포트 매핑 제거 실패: serviceType가 없습니다.");
        return false;
    }
    const std::string portText = std::to_string(port);
    const int result = UPNP_DeletePortMapping(urls_.controlURL, type.c_str(), portText.c_str(), protocolText(), nullptr);
    if (result == 0) {
        LOG_INFO("포트 매핑 제거 완료: {} {}", port, protocolText());
        return true;
    }
    LOG_WARN("포트 매핑 제거 실패 (코드: {})", result);
    return false;
}

void MiniUPnPWrapper::upnpCleanup() {
    std::lock_guard<std::mutex> lock(mutex_);
    upnpCleanupLocked();
}

void MiniUPnPWrapper::upnpCleanupLocked() {
    if (!initialized_) return;
    releaseDeviceRecords();
    lanAddress_.clear();
    initialized_ = false;
    LOG_INFO("UPnP 관련 자원을 정리했습니다.");
}

void MiniUPnPWrapper::releaseDeviceRecords() {
    FreeUPNPUrls(&urls_);
    std::memset(&urls_, 0, sizeof(urls_));
    std::memset(&data_, 0, sizeof(data_));
}
