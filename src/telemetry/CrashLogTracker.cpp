/*
 * Remembers across runs the time of the last crash report that was handled, as one line of text in
 * a file under the user's Application Support folder. initialize() finds or creates the file and
 * loads the line into processedTimestamp_; markAsProcessed() replaces the file and then the value
 * in memory. Until initialize() has succeeded, markAsProcessed() does nothing.
 */
#include "telemetry/CrashLogTracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/Logger.h"
#include "platform/ExecutablePath.h"

bool CrashLogTracker::initialized_ = false;
std::filesystem::path CrashLogTracker::processedCrashFilePath_;
std::string CrashLogTracker::processedTimestamp_;

void CrashLogTracker::initialize(const std::string& appName) {
    // The flag is set only at the very end, so a call that failed on the way can be repeated.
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
    // Created only when absent, because opening an ofstream empties an existing file and would
    // lose the stored time.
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
    // Only the first line counts; an empty file leaves the time in memory as it was.
    if (std::getline(in, line) && !line.empty()) {
        LOG_INFO("저장된 timestamp 불러옴: {}", line);
        processedTimestamp_ = line;
    } else {
        LOG_INFO("저장된 timestamp가 존재하지 않습니다.");
    }
}

namespace {

// Writes the whole text to a fresh temporary file beside `target`, flushes
// it to disk and renames it over `target`. A link at `target` is replaced,
// never written through. False (target untouched) on any failure.
bool replaceFileWhole(const std::filesystem::path& target, const std::string& text) {
    // Same folder as the target, since rename() cannot cross file systems.
    std::string temp = target.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file readable by its owner only.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        // write() may take only part of the text, so the loop goes on from `done`.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the new name does not point at data still unwritten.
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so that it runs even after a failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

void CrashLogTracker::markAsProcessed(const std::string& timestamp) {
    if (!initialized_) return;
    if (!replaceFileWhole(processedCrashFilePath_, timestamp + "\n")) {
        LOG_ERROR("로그 파일 쓰기에 실패했습니다.");
        return;
    }
    LOG_INFO("timestamp 기록 완료: {}", timestamp);
    // Updated only once the file is replaced, so memory and disk keep the same time.
    processedTimestamp_ = timestamp;
}

void CrashLogTracker::resetForTests() {
    initialized_ = false;
    processedCrashFilePath_.clear();
    processedTimestamp_.clear();
}
