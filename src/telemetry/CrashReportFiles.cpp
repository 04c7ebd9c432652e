/*
 * Finds the agent's crash reports by file name and cuts their content into top-level JSON objects.
 * Paths from getAllCrashFiles can be narrowed by filterCrashFilesAfter to those newer than a given
 * time; a path then goes to readJsonBlocks. That function opens the file through a checked
 * descriptor, reads it in chunks and pushes them through BlockScanner, which parses an object as
 * soon as its closing brace arrives. File names, the parser and the formatter share one time
 * format, so a time taken from a name can be written out and compared again later.
 */
#include "telemetry/CrashReportFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/Logger.h"
#include "platform/ExecutablePath.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace crash::mac {

namespace {

// Fixed width with the largest unit first, so comparing two such texts as strings also compares
// their times. The sort in getAllCrashFiles depends on this.
constexpr const char* kTimestampFormat = "%Y-%m-%d-%H%M%S";
constexpr std::size_t kParseErrorExcerpt = 300;

class FileDescriptor {
public:
    // Takes ownership of fd and closes it on every way out, including the throws in
    // readJsonBlocks. A negative value is accepted and never closed; copying is deleted because
    // two owners would close the same number twice.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a report for reading. Non-blocking, so that a FIFO or device put in
// a report's place cannot stall the harvest, and refused unless the opened
// file (after any link) is a regular file.
int openRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so the file examined is the file
    // that gets read even if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Cuts a file into its top-level JSON objects without parsing the whole
// file: braces inside strings do not count, a backslash escapes the next
// character. Lines end at '\n'; a block spanning lines keeps the line feeds.
class BlockScanner {
public:
    // Keeps references to both arguments, so the path and the vector must outlive the scanner.
    BlockScanner(const std::string& path, std::vector<json>& blocks) : path_(path), blocks_(blocks) {}

    void feed(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) feed(data[i]);
    }

    void finish() {
        // To be called once after the last chunk: only the end of input shows that an open object
        // will never be closed.
        if (inBlock_)
            throw std::runtime_error("[CrashReport] JSON 블록이 정상적으로 종료되지 않았습니다: " + path_);
        if (blocks_.empty()) throw std::runtime_error("[CrashReport] 파일에 유효한 JSON 블록이 없습니다: " + path_);
    }

private:
    void feed(char c) {
        if (c == '\n') {
            if (inBlock_) buffer_ += '\n';
            return;
        }
        if (!inBlock_) {
            // Text between objects is dropped until the next opening brace. depth_ counts braces
            // alone and decides where the block ends; nesting_ also counts brackets and serves the
            // depth limit. For {"a":[{}]} depth_ peaks at 2 and nesting_ at 3.
            if (c == '{') {
                buffer_.assign(1, c);
                depth_ = 1;
                nesting_ = 1;
                inBlock_ = true;
            }
            return;
        }
        buffer_ += c;
        if (inString_) {
            if (escape_)
                escape_ = false;
            else if (c == '"')
                inString_ = false;
            else if (c == '\\')
                escape_ = true;
            return;
        }
        switch (c) {
            case '}':
                // A block may hold more closing than opening brackets, and the unsigned counter
                // would wrap below zero. depth_ needs no such guard, since the block closes when
                // it reaches 0.
                if (nesting_ > 0) --nesting_;
                if (--depth_ == 0) closeBlock();
                break;
            case '{':
                ++depth_;
                deeper();
                break;
            case '[':
                deeper();
                break;
            case ']':
                if (nesting_ > 0) --nesting_;
                break;
            case '"':
                inString_ = true;
                break;
            default:
                break;
        }
    }

    void deeper() {
        // Runs while scanning, before json::parse sees the block, so an overly deep block is
        // refused without being built. Level 256 passes, level 257 throws.
        if (++nesting_ > kMaxJsonNesting)
            throw std::runtime_error(
                fmt::format("[CrashReport] JSON 중첩이 너무 깊습니다 (Block {}): {}", blocks_.size(), path_));
    }

    void closeBlock() {
        try {
            // The block number in the error counts from zero: a failed parse adds nothing, so
            // size() is still the index of the failing block.
            blocks_.push_back(json::parse(buffer_));
        } catch (const json::exception& e) {
            std::string excerpt = buffer_.substr(0, kParseErrorExcerpt);
            if (buffer_.size() > kParseErrorExcerpt) excerpt += "...";
            throw std::runtime_error(
                fmt::format("JSON 파싱 실패 (Block {}): {}\n내용 일부:\n{}", blocks_.size(), e.what(), excerpt));
        }
        buffer_.clear();
        inBlock_ = inString_ = escape_ = false;
    }

    const std::string& path_;
    std::vector<json>& blocks_;
    std::string buffer_;
    bool inBlock_ = false;
    bool inString_ = false;
    bool escape_ = false;
    std::size_t depth_ = 0;
    std::size_t nesting_ = 0;
};

}  // namespace

fs::path crashReportFolder(const std::string& home) { return fs::path(home) / "Library" / "Logs" / "DiagnosticReports"; }

std::vector<std::string> getAllCrashFiles() {
    // An empty HOME names no folder: it would search the working directory.
    const auto home = platform::homeDirectory();
    if (!home || home->empty()) {
        LOG_ERROR("[CrashReport] 사용자 홈 디렉토리를 찾을 수 없습니다.");
        return {};
    }
    const fs::path dir = crashReportFolder(*home);
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (ec || !fs::is_directory(st)) {
        LOG_INFO("[CrashReport] Crash 디렉토리가 없습니다: {}", dir.string());
        return {};
    }

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code typeError;
        std::tm time{};
        if (entry.is_regular_file(typeError) && !typeError && isTargetCrashLog(entry, time))
            files.push_back(entry.path().string());
    }
    // The paths share folder and name prefix, so they sort by time: 2024-05-09-235959 comes before
    // 2024-05-10-000001.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> filterCrashFilesAfter(const std::vector<std::string>& files,
                                               const std::string& lastTimestamp) {
    if (lastTimestamp.empty()) {
        LOG_INFO("[CrashReport] 이전 처리된 timestamp가 없습니다. 모든 로그파일을 검사합니다.");
        return files;
    }
    std::tm last = parseTimestamp(lastTimestamp);
    const std::time_t threshold = std::mktime(&last);

    std::vector<std::string> kept;
    for (const auto& file : files) {
        std::error_code ec;
        const auto st = fs::symlink_status(file, ec);
        if (ec || !fs::exists(st)) {
            LOG_INFO("[CrashReport] 삭제되었거나 접근 불가한 로그를 건너뜁니다: {}", file);
            continue;
        }
        std::tm time{};
        const fs::directory_entry entry(file, ec);
        // Strictly later: a report from the same second as lastTimestamp is left out. Both sides
        // pass through parseTimestamp and mktime, so they are converted alike.
        if (isTargetCrashLog(entry, time) && std::mktime(&time) > threshold) kept.push_back(file);
    }
    return kept;
}

bool isTargetCrashLog(const fs::directory_entry& entry, std::tm& time) {
    static const std::regex pattern(R"(VOZARUVAroduzez-(\d{4}-\d{2}-\d{2}-\d{6})\.(ips))", std::regex::ECMAScript);
    const std::string name = entry.path().filename().string();
    std::smatch match;
    // The whole name has to match, so a name with anything after ".ips" is refused. match points
    // into name, which is why name is a variable and not a temporary.
    if (!std::regex_match(name, match, pattern)) return false;
    time = parseTimestamp(match[1].str());
    return true;
}

// "2024-05-10-142345" gives tm_year 124, tm_mon 4 and tm_mday 10, since tm counts years from 1900
// and months from 0. A mismatch does not throw.
std::tm parseTimestamp(const std::string& text) {
    std::tm time{};
    std::istringstream in(text);
    in >> std::get_time(&time, kTimestampFormat);
    return time;
}

std::string formatTimestamp(const std::tm& time) {
    std::ostringstream out;
    out << std::put_time(&time, kTimestampFormat);
    return out.str();
}

std::vector<json> readJsonBlocks(const std::string& path, std::size_t maxBytes) {
    const FileDescriptor fd(openRegularFile(path));
    if (fd.get() < 0) throw std::runtime_error("[CrashReport] 파일을 열 수 없습니다: " + path);

    std::vector<json> blocks;
    BlockScanner scanner(path, blocks);
    std::vector<char> chunk(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("[CrashReport] 파일을 읽을 수 없습니다: " + path);
        }
        if (n == 0) break;
        // The limit applies to bytes actually read, so it also holds for a file that grows
        // meanwhile. It is tested before the chunk is scanned; a file of exactly maxBytes passes.
        total += static_cast<std::size_t>(n);
        if (total > maxBytes)
            throw std::runtime_error(fmt::format("[CrashReport] 파일이 너무 큽니다 (최대 {} bytes): {}", maxBytes, path));
        scanner.feed(chunk.data(), static_cast<std::size_t>(n));
    }
    scanner.finish();
    return blocks;
}

}  // namespace crash::mac
