#include "telemetry/CrashLogTracker.h"

#include <fstream>
#include <system_error>

#include "core/Logger.h"
#include "platform/ExecutablePath.h"

bool CrashLogTracker::initialized_ = false;
std::filesystem::path CrashLogTracker::processedCrashFilePath_;
std::string CrashLogTracker::processedTimestamp_;

void CrashLogTracker::initialize(const std::string& appName) {
    if (initialized_) {
        LOG_INFO("이미 초기화되어 있습니다.");
        return;
    }
    // An empty HOME names no folder: it would put the state under the
    // working directory.
    const auto home = platform::homeDirectory();
    if (!home || home->empty()) {
        LOG_ERROR("사용자 홈 디렉토리를 찾을 수 없습니다.");
        return;
    }

    const std::filesystem::path folder = std::filesystem::path(*home) / "Library" / "Application Support" / "VORN";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        LOG_ERROR("로그 디렉토리 생성 실패: {}", ec.message());
        return;
    }

    processedCrashFilePath_ = folder / (appName + "_crashTime.log");
    std::error_code existsError;
    const bool present = std::filesystem::exists(processedCrashFilePath_, existsError);
    if (!present) {
        std::ofstream create(processedCrashFilePath_);
        if (!create) {
            LOG_ERROR("처리 로그 파일 생성 실패: {}", processedCrashFilePath_.string());
            return;
        }
        LOG_INFO("로그 파일이 새로 생성되었습니다: {}", processedCrashFilePath_.string());
    }

    loadProcessedTimestamps();
    initialized_ = true;
}

void CrashLogTracker::loadProcessedTimestamps() {
    std::ifstream in(processedCrashFilePath_);
    if (!in) {
        LOG_ERROR("파일 열기에 실패했습니다: {}", processedCrashFilePath_.string());
        return;
    }
    std::string line;
    if (std::getline(in, line) && !line.empty()) {
        LOG_INFO("저장된 timestamp 불러옴: {}", line);
        processedTimestamp_ = line;
    } else {
        LOG_INFO("저장된 timestamp가 존재하지 않습니다.");
    }
}

void CrashLogTracker::resetForTests() {
    initialized_ = false;
    processedCrashFilePath_.clear();
    processedTimestamp_.clear();
}
