/*
 * Turns telemetry events into text records and sends each one to the log collector as a signed GET
 * whose reply nobody reads. A record method fills a stack buffer with a head, appends fields
 * through Rear and gives up if one did not fit. Otherwise sendLog() encodes and hashes the text,
 * and requestCollectorLog() runs the GET on a detached job. The two atomic counters are shared by
 * all callers and bound the requests running at once. The crash path sends reports newer than the
 * time held by CrashLogTracker, whose initialize() has to run first for that time to be loaded and
 * stored.
 */
#include "telemetry/CollectorLog.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/DefaultConfig.h"
#include "core/DetachedJobs.h"
#include "core/HttpClient.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "platform/BootTime.h"
#include "telemetry/CrashLogTracker.h"
#include "telemetry/CrashReportFiles.h"
#include "telemetry/CrashReportSummary.h"

// Set once, inside the call_once of getInstance(); reading it directly before that gives null.
CollectorLog* CollectorLog::instance_ = nullptr;

namespace {

// One size for the record buffers, the hash input and the finished URL, each counted with its
// terminating NUL.
constexpr std::size_t kBuf = CollectorLog::kLogBufferSize;
constexpr std::size_t kTextCut = 511;  // text rear values keep at most this many bytes
constexpr std::size_t kJsonCut = 255;  // JSON rear values likewise

// Three bytes each, as is kJoiner. addRearLog() counts the pair as a fixed 6 when it checks the
// room left, so a change of length here has to be made there too.
constexpr const char* kEquals = "\x06" "=" "\x06";
constexpr const char* kJoiner = "\x06" "&" "\x06";

// Slots taken, not threads seen running: requestCollectorLog() takes a slot before it starts the
// job, and the slot is given back when the job ends or fails to start.
std::atomic<int> requestsInFlight{0};
// Records dropped since the cap was last reached; 0 outside a burst.
std::atomic<int> droppedInBurst{0};

// The value is not escaped here. sendLog() percent-encodes the finished record as a whole,
// separators included.
std::string field(const char* key, const std::string& value) { return std::string(key) + kEquals + value; }

// Broadcast head: bj, bno, pbno, build_date, os.
std::string broadcastHead(const std::string& bj, long long bno, long long pbno) {
    return field("bj", bj) + kJoiner + field("bno", std::to_string(bno)) + kJoiner +
           field("pbno", std::to_string(pbno)) + kJoiner + field("build_date", getBuildVersion()) + kJoiner +
           field("os", "mac");
}

// Broadcast head with quality: bj, bno, pbno, quality, build_date, my_sess, os.
std::string broadcastHeadWithQuality(const std::string& bj, long long bno, long long pbno, int quality, int mySess) {
    return field("bj", bj) + kJoiner + field("bno", std::to_string(bno)) + kJoiner +
           field("pbno", std::to_string(pbno)) + kJoiner + field("quality", std::to_string(quality)) + kJoiner +
           field("build_date", getBuildVersion()) + kJoiner + field("my_sess", std::to_string(mySess)) + kJoiner +
           field("os", "mac");
}

// The head comes from caller data (a broadcaster id of any length): a head
// that would not fit the record buffer refuses the record.
bool writeHead(char* buf, const std::string& head) {
    // The extra byte is the NUL: a head of 8191 bytes still fits the 8192-byte buffer, one of 8192
    // is refused.
    if (head.size() + 1 > kBuf) {
        LOG_ERROR("버퍼 크기 부족 - 현재 크기: {} 필요 크기: {}", kBuf, head.size());
        return false;
    }
    std::memcpy(buf, head.data(), head.size());
    buf[head.size()] = '\0';
    return true;
}

// Text up to its first NUL, at most `limit` bytes.
std::string cut(const std::string& value, std::size_t limit) {
    // strnlen stops at the limit or at the NUL, whichever comes first, so a value longer than the
    // limit is never scanned to its end.
    return std::string(value.c_str(), ::strnlen(value.c_str(), limit));
}

// Appends rear fields; the first failure logs once and sticks.
class Rear {
public:
    // Borrows the caller's buffer, which must be kBuf bytes long, hold NUL-terminated text (the
    // head) and outlive this object.
    explicit Rear(char* buf) : buf_(buf) {}
    Rear& text(const char* key, const std::string& value) {
        // Once a field has failed, the later ones are skipped even if they are short enough to
        // fit. Otherwise a record could go out with a gap in the middle; callers check ok() once,
        // after the last field.
        if (ok_ && addRearLog(buf_, kBuf, key, value.c_str()) < 0) fail();
        return *this;
    }
    Rear& number(const char* key, long long value) { return text(key, std::to_string(value)); }
    Rear& json(const char* key, const nlohmann::json& value) {
        if (ok_ && addRearLog(buf_, kBuf, key, value) < 0) fail();
        return *this;
    }
    bool ok() const { return ok_; }

private:
    void fail() {
        ok_ = false;
        LOG_ERROR("버퍼 크기 부족 - 현재 크기: {} 필요 크기: {}", kBuf, -1);
    }
    char* buf_;
    bool ok_ = true;
};

// Encodes the text up to its first NUL. An encoded byte takes at most three characters (%XX), so
// the output gets three times the source, whose own NUL is counted in, plus one: for "ab" that is
// 3 bytes in and 10 bytes of room.
std::string percentEncode(const std::string& text) {
    std::vector<char> src(text.c_str(), text.c_str() + ::strlen(text.c_str()) + 1);
    std::vector<char> dst(src.size() * 3 + 1);
    urlEncode(src.data(), dst.data(), dst.size());
    return std::string(dst.data());
}

std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest does the whole hash in one call and returns 1 on success. The exception thrown
    // otherwise ends in the catch of sendLog(), so no unsigned request goes out.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 계산 실패");
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 0x3F becomes "3f", and the 16 bytes of an MD5 become 32
        // characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// One GET; the reply (any status) is not looked at. Redirects are not
// followed, as for every request of the agent (HttpClient).
void performCollectorRequest(const std::string& url) {
    HttpClient::Request request;
    request.url = url;
    request.method = "GET";
    // The whole request may take 10 seconds, of which connecting may use 5. This bounds how long a
    // slot of requestsInFlight stays taken.
    request.timeout = 10;
    request.connectTimeout = 5;
    try {
        HttpClient::send(request);
    } catch (const HttpClient::Error& e) {
        if (e.timedOut())
            LOG_WARN("CollectorLog 서버 응답 타임아웃 (서버 문제 가능성): {}", url);
        else
            LOG_ERROR("curl 요청 실패 [{}]: {}", e.reason(), url);
    }
}

}  // namespace

int addRearLog(char* buf, std::size_t size, const char* key, const char* value) {
    if (buf == nullptr || key == nullptr || value == nullptr) {
        LOG_ERROR("버퍼가 유효하지 않음");
        return -1;
    }
    // strnlen keeps the scan inside the buffer when it holds no NUL. The length is then `size`,
    // and the room check below refuses the field.
    const std::size_t current = ::strnlen(buf, size);
    // The 6 is kJoiner plus kEquals. Example: 10 bytes of text, key "s_type" and value "1" need 10
    // + 6 + 1 + 6 = 23 bytes, so `size` must be at least 24 to leave room for the NUL.
    const std::size_t needed = current + std::strlen(key) + std::strlen(value) + 6;
    if (needed + 1 > size) {
        LOG_ERROR("버퍼 크기 부족 - 현재 크기: {} 필요 크기: {}", size, needed);
        return -1;
    }
    // Starts on the old NUL. Nothing was written before the room check, which is what leaves the
    // text unchanged on failure.
    char* p = buf + current;
    for (const char* part : {kJoiner, key, kEquals, value}) {
        const std::size_t n = std::strlen(part);
        std::memcpy(p, part, n);
        p += n;
    }
    *p = '\0';
    return static_cast<int>(needed);
}

int addRearLog(char* buf, std::size_t size, const char* key, const nlohmann::json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler dump()
    // would throw on it. A JSON string keeps its quotes in the output.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return addRearLog(buf, size, key, cut(text, kJsonCut).c_str());
}

int makeActionLog(char* buf, std::size_t size, const char* mType, int sType, int action) {
    const std::string build = getBuildVersion();
    // The literals are split because a hex escape swallows every hex digit after it: "\x06action"
    // would be read as the escape \x06ac followed by "tion". snprintf returns the length the whole
    // head needs, so a cut head gives a return value of `size` or more, not a negative one.
    const int n = std::snprintf(buf, size,
                                "m_type" "\x06" "=" "\x06" "%s" "\x06" "&" "\x06"
                                "s_type" "\x06" "=" "\x06" "%d" "\x06" "&" "\x06"
                                "action" "\x06" "=" "\x06" "%d" "\x06" "&" "\x06"
                                "build_date" "\x06" "=" "\x06" "%s" "\x06" "&" "\x06"
                                "os" "\x06" "=" "\x06" "mac",
                                mType, sType, action, build.c_str());
    if (n < 0) LOG_ERROR("버퍼 크기 부족 - 현재 크기: {} 필요 크기: {}", size, n);
    return n;
}

CollectorLog* CollectorLog::getInstance() {
    static std::once_flag onceFlag;
    // call_once makes threads that arrive together wait for the one creating the object, so they
    // all get the same finished instance.
    std::call_once(onceFlag, [] { instance_ = new CollectorLog(); });
    return instance_;
}

void CollectorLog::setUserId(const std::string& userId) {
    std::lock_guard<std::mutex> lock(userIdMutex_);
    userId_ = userId;
}

std::string CollectorLog::getUserId() const {
    // The return value is copied while the lock is still held, so a setUserId() on another thread
    // cannot change the string halfway through the copy.
    std::lock_guard<std::mutex> lock(userIdMutex_);
    return userId_;
}

void CollectorLog::sendLog(const std::string& a, const std::string& cs, const std::string& uid) {
    try {
        const DefaultConfig& config = DefaultConfig::values;
        // Read once and used in both the hash input and the URL. A second reading could fall in
        // the next second, and the hash would no longer match the tm beside it.
        const long tm = static_cast<long>(std::time(nullptr));

        char copy[kBuf];
        std::strncpy(copy, a.c_str(), kBuf - 1);
        // strncpy writes no NUL when the source fills the whole count, so the last byte is set by
        // hand.
        copy[kBuf - 1] = '\0';
        char encoded[kEncodedBufferSize];
        urlEncode(copy, encoded, sizeof(encoded));

        // The id comes from the player: encoded like every other value so it
        // can never add query keys.
        const std::string uidEncoded = percentEncode(uid);

        // The hash covers the same time, cs, encoded id and encoded record that go into the URL,
        // in this order. The proof word enters only the hash and does not appear in the URL, so
        // both strings have to be kept in step when a field changes.
        std::string hashInput =
            fmt::format("VN|CSTATUS|1.1|{}|pc|{}|{}|{}|{}", tm, cs, uidEncoded, encoded, config.collectorProofWord);
        if (hashInput.size() > kBuf - 1) hashInput.resize(kBuf - 1);
        const std::string hash = md5Hex(hashInput);

        const std::string url =
            config.collectorProductionDomain +
            fmt::format("/gather?sv=VN&ns=CSTATUS&ver=1.1&tm={}&ht=pc&cs={}&uid={}&a={}&hash={}", tm, cs, uidEncoded,
                        encoded, hash);
        // Checked after encoding, because percent-encoding can triple the length of a value. The
        // record is dropped whole, as a shortened URL would lose the hash at its end.
        if (url.size() + 1 > kBuf) {
            LOG_ERROR("collector URL 길이 초과로 전송하지 않습니다: {} bytes", url.size());
            return;
        }
        requestCollectorLog(url);
    } catch (const std::exception& e) {
        LOG_ERROR("collector 요청 생성 실패: {}", e.what());
    }
}

void CollectorLog::requestCollectorLog(const std::string& url) {
    // Each request holds a thread for up to its 10 s time-out: against a
    // collector that does not answer, an unbounded number would pile up.
    if (requestsInFlight.fetch_add(1) >= kMaxRequestsInFlight) {
        // fetch_add returned the count before this call: at 31 the request goes on as the 32nd, at
        // 32 the slot is handed back here. Taking the slot before looking keeps two threads from
        // both claiming the last one.
        requestsInFlight.fetch_sub(1);
        // Only the drop that moves the counter from 0 to 1 logs; the others of the burst are just
        // counted.
        if (droppedInBurst.fetch_add(1) == 0)
            LOG_ERROR("collector 요청이 {}개 진행 중이어서 기록을 버립니다", kMaxRequestsInFlight);
        return;
    }
    // The first request to get a slot after a burst takes the count and resets it in one step, so
    // the total is reported once and the next burst logs its own error line.
    if (const int dropped = droppedInBurst.exchange(0); dropped > 0)
        LOG_INFO("collector 요청 재개 - 버린 기록 {}개", dropped);
    std::error_code error;
    const bool started = DetachedJobs::instance().run(
        [url] {
            // Gives the slot back from a destructor, so that an exception unwinding out of the
            // request releases it as well as a normal return.
            struct Done {
                ~Done() { requestsInFlight.fetch_sub(1); }
            } done;
            performCollectorRequest(url);
        },
        &error);
    if (!started) {
        // The job never ran, so its Done never existed and the slot has to be returned here.
        requestsInFlight.fetch_sub(1);
        LOG_ERROR("collector 요청 스레드 생성 실패: {}", error.message());
    }
}

int CollectorLog::pendingRequests() { return requestsInFlight.load(); }

std::string CollectorLog::bootTimeText(std::optional<std::time_t> bootTime, std::time_t now) {
    // A boot time later than now, as after the clock was set back, would give a negative span and
    // is treated as unknown.
    if (!bootTime || now < *bootTime) return "00:00:00";
    const long long elapsed = static_cast<long long>(now - *bootTime);
    // Example: 90061 seconds give 25 hours, 1 minute and 1 second, written "25:01:01".
    return fmt::format("{:02d}:{:02d}:{:02d}", elapsed / 3600, elapsed / 60 % 60, elapsed % 60);
}

std::string CollectorLog::bootTimeText() { return bootTimeText(platform::bootTime(), std::time(nullptr)); }

// Uses the "fagt" channel with an empty user id, like the power and crash records; the broadcast
// records use "html5" with getUserId().
void CollectorLog::startActionLog() {
    char buf[kBuf] = {};
    makeActionLog(buf, kBuf, "F", 4, 1);
    LOG_INFO("szData after makeActionLog: {}", buf);
    if (!Rear(buf).text("boot_time", bootTimeText()).ok()) return;
    sendLog(buf, "fagt", "");
}

void CollectorLog::powerStatusLog(POWER_STATUS_LOG_TYPE type) {
    char buf[kBuf] = {};
    // The enum value itself is the action number, 2 or 3, next to the 1 of startActionLog().
    makeActionLog(buf, kBuf, "F", 4, static_cast<int>(type));
    sendLog(buf, "fagt", "");
}

void CollectorLog::sendP2PStatusLog(std::string bj, int64_t bno, int64_t pbno, int quality, int mySess,
                                    P2P_STATUS_LOG_TYPE status, int oldParent, int childCnt, int detailReason,
                                    const std::string& addInfo) {
    char buf[kBuf] = {};
    // The head must be in place before Rear is used: each field starts with a joiner and is
    // appended after existing text.
    if (!writeHead(buf, broadcastHeadWithQuality(bj, bno, pbno, quality, mySess))) return;
    Rear rear(buf);
    rear.text("m_type", "F")
        .number("s_type", 1)
        .number("c_num", 13)
        .number("p2p_status", status)
        .number("old_parent", oldParent)
        .number("child_cnt", childCnt)
        .number("detail_reason", detailReason);
    // Left out altogether when empty, unlike in sendStreamStatusLog(), which writes the key with
    // an empty value.
    if (!addInfo.empty()) rear.text("add_info", cut(addInfo, kTextCut));
    if (!rear.ok()) return;
    sendLog(buf, "html5", getUserId());
}

void CollectorLog::closeInfoLog(const std::string& bj, int64_t bno, int64_t pbno, SOCKET_CLOSE_TYPE type,
                                int quality, int reason, uint32_t featIp, uint32_t featPort, const char* addInfo) {
    char buf[kBuf] = {};
    if (!writeHead(buf, broadcastHead(bj, bno, pbno))) return;
    Rear rear(buf);
    rear.text("m_type", "F").number("s_type", 1).number("c_num", 15);
    // A quality of 0 leaves the field out, so this record uses the head without quality.
    if (quality != 0) rear.number("quality", quality);
    rear.number("close_server", type);
    if (type == SOCKET_CLOSE_FEATURE) {
        // Swaps the two low bytes, turning a port in network byte order into its plain number on a
        // little-endian machine. Example: 0x901F (36895) becomes 0x1F90, which is 8080. The mask
        // first drops anything above 16 bits.
        const uint32_t port = featPort & 0xFFFF;
        rear.number("feat_ip", featIp).number("feat_port", ((port & 0xFF) << 8) | (port >> 8));
    }
    if (reason != 0) rear.number("reason", 1);
    if (addInfo != nullptr && *addInfo != '\0') rear.text("add_info", addInfo);
    if (!rear.ok()) return;
    sendLog(buf, "html5", getUserId());
}

void CollectorLog::upnpStatusLog(const std::string& bj, int64_t bno, int64_t pbno, int hasNat, int upnpSuccess,
                                 int upnpErrorCode, int peerhitSuccess, const std::string& peerhitReason,
                                 int uploadSpeedKbps) {
    char buf[kBuf] = {};
    if (!writeHead(buf, broadcastHead(bj, bno, pbno))) return;
    Rear rear(buf);
    rear.text("m_type", "F")
        .number("s_type", 30)
        .number("c_num", 17)
        .number("has_nat", hasNat)
        .number("upnp_success", upnpSuccess)
        .number("upnp_error_code", upnpErrorCode)
        .number("peerhit_success", peerhitSuccess)
        .text("peerhit_reason", cut(peerhitReason, kTextCut))
        .number("upload_speed_kbps", uploadSpeedKbps);
    if (!rear.ok()) return;
    sendLog(buf, "html5", getUserId());
}

void CollectorLog::joinElapsedLog(const std::string& bj, int64_t bno, int64_t pbno, uint64_t joinElapsedMs,
                                  int mySess) {
    char buf[kBuf] = {};
    if (!writeHead(buf, broadcastHead(bj, bno, pbno))) return;
    char seconds[64];
    // Milliseconds to seconds with three decimals: 1234 becomes "1.234". It is added as text
    // because number() takes integers only.
    std::snprintf(seconds, sizeof(seconds), "%.3f", static_cast<double>(joinElapsedMs) * 0.001);
    Rear rear(buf);
    rear.text("m_type", "F").number("s_type", 3).text("join_elapsed", seconds).number("my_sess", mySess);
    if (!rear.ok()) return;
    sendLog(buf, "html5", getUserId());
}

void CollectorLog::reqParentLog(const std::string& bj, int64_t bno, int64_t pbno, int quality, int allocType,
                                int detailReason, int mySess) {
    char buf[kBuf] = {};
    if (!writeHead(buf, broadcastHeadWithQuality(bj, bno, pbno, quality, mySess))) return;
    Rear rear(buf);
    rear.text("m_type", "F")
        .number("s_type", 1)
        .number("c_num", 11)
        .number("alloc_type", allocType)
        .number("detail_reason", detailReason);
    if (!rear.ok()) return;
    sendLog(buf, "html5", getUserId());
}

void CollectorLog::sendStreamStatusLog(std::string bj, uint32_t bno, uint32_t pbno, STREAM_STATUS_LOG_TYPE type,
                                       std::string addInfo) {
    char buf[kBuf] = {};
    if (!writeHead(buf, broadcastHead(bj, bno, pbno))) return;
    Rear rear(buf);
    rear.text("m_type", "F")
        .number("s_type", 1)
        .number("c_num", 14)
        .number("stream_status", type)
        .text("add_info", cut(addInfo, kTextCut));
    if (!rear.ok()) return;
    sendLog(buf, "html5", getUserId());
}

void CollectorLog::startCrashLogAsyncOnce() {
    std::error_code error;
    // Exceptions are caught inside the job, as nobody waits on it to receive them. Only a failure
    // to start the job reaches the caller.
    const bool started = DetachedJobs::instance().run(
        [this] {
            try {
                startCrashLog();
            } catch (const std::exception& e) {
                LOG_ERROR("startCrashLog 실행 중 예외 발생: {}", e.what());
            } catch (...) {
                LOG_ERROR("startCrashLog 실행 중 알 수 없는 예외 발생");
            }
        },
        &error);
    // The caller sees the same text on every platform.
    if (!started) throw std::system_error(error, "thread constructor failed");
}

void CollectorLog::startCrashLog() {
    const auto files = crash::mac::getAllCrashFiles();
    if (files.empty()) {
        LOG_INFO("Crash 파일이 존재하지 않습니다.");
        return;
    }
    // A copy, kept to tell at the end whether the time has moved on.
    const std::string stored = CrashLogTracker::processedTimestamp_;
    const auto newFiles = crash::mac::filterCrashFilesAfter(files, stored);
    if (newFiles.empty()) {
        LOG_INFO("처리할 Crash 파일이 없습니다. (마지막 처리 시각: {})", stored);
        return;
    }

    // A report counts as harvested once tried, sent or not, so a broken one
    // is not retried at every start.
    std::string latest = stored;
    // `latest` takes the time of each tried report in turn, so it ends up as the newest only if
    // the filter returns the files oldest first.
    for (const auto& path : newFiles) {
        std::string timestamp;
        try {
            // False means the path was refused and carries no time, so `latest` stays as it was.
            if (handleCrashFile(path, timestamp)) latest = timestamp;
            continue;
        } catch (const std::exception& e) {
            LOG_ERROR("'{}' 처리 중 예외 발생: {}", path, e.what());
        } catch (...) {
            LOG_ERROR("'{}' 처리 중 알 수 없는 예외 발생", path);
        }
        // Reached only after an exception. The time is already filled in if the failure came after
        // the file was accepted, and the broken report then counts as tried.
        if (!timestamp.empty()) latest = timestamp;
    }
    // Stored once, after the loop: if the process ends midway, the old time stays and the reports
    // are tried again at the next start.
    if (latest != stored) CrashLogTracker::markAsProcessed(latest);
}

bool CollectorLog::handleCrashFile(const std::string& path, std::string& timestamp) {
    // Reports without a build version are not ours to send.
    static const std::set<std::string> kInvalidVersions = {""};

    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    std::tm time{};
    if (ec || !std::filesystem::exists(status) ||
        !crash::mac::isTargetCrashLog(std::filesystem::directory_entry(path, ec), time)) {
        LOG_ERROR("유효하지 않은 crash 로그입니다: {}", path);
        return false;
    }
    // Set before anything is read or parsed, because startCrashLog() needs it even when the steps
    // below throw.
    timestamp = crash::mac::formatTimestamp(time);

    const auto blocks = crash::mac::readJsonBlocks(path);
    const auto summary = crash::mac::summarizeCrashReport(blocks);
    // A missing key gives an empty version, while a value that is not a string makes get() throw
    // and reach the caller's catch.
    const std::string version =
        summary.contains("build_version") ? summary.at("build_version").get<std::string>() : std::string();
    if (kInvalidVersions.count(version) != 0) {
        LOG_INFO("수집 대상에서 제외된 build_version: '{}'", version);
    } else {
        makeCrashLog(summary);
        LOG_INFO("Crash 로그 처리 및 기록 완료: {}", timestamp);
    }
    // True for an excluded version too: it was looked at, so the stored time may move past it.
    return true;
}

void CollectorLog::makeCrashLog(const nlohmann::json& summary) {
    // The report need not hold these: refuse the record rather than read a
    // missing value.
    for (const char* key : {"os_version", "app_version", "build_version"})
        if (!summary.is_object() || !summary.contains(key))
            throw std::runtime_error(fmt::format("crash 요약에 {} 값이 없어 기록을 보내지 않습니다", key));

    char buf[kBuf] = {};
    std::snprintf(buf, kBuf, "m_type" "\x06" "=" "\x06" "%s" "\x06" "&" "\x06" "s_type" "\x06" "=" "\x06" "%d"
                  "\x06" "&" "\x06" "os" "\x06" "=" "\x06" "mac", "D", 1);
    Rear rear(buf);
    rear.text("os_ver", cut(crash::mac::osVersionOf(summary.at("os_version").get<std::string>()), kTextCut));
    // Passed as JSON, not as text, so a string value arrives with its quotes: 1.2 is written as
    // "1.2" including them. build_ver below is treated the same way.
    rear.json("app_version", summary.at("app_version"));
    rear.text("boot_time", bootTimeText());
    rear.json("build_ver", summary.at("build_version"));
    rear.text("apdata", cut(crash::mac::apdataText(summary), kTextCut));
    rear.text("mac_suspect_symbol", cut(crash::mac::findSuspectSymbol(summary), kTextCut));
    rear.text("faulting_thread_state", cut(crash::mac::crashThreadState(summary), kTextCut));
    // Several values above can each bring up to 511 bytes, so the fields are checked together here
    // before the record is logged and sent.
    if (!rear.ok()) return;
    LOG_INFO("crash szData: {}", buf);
    sendLog(buf, "fagt", "");
}

void collectorLogCloseInfoLog(const std::string& bj, int64_t bno, int64_t pbno, SOCKET_CLOSE_TYPE type, int quality,
                              int reason, uint32_t featIp, uint32_t featPort, const char* addInfo) {
    // Creates the instance if this is the first use.
    CollectorLog::getInstance()->closeInfoLog(bj, bno, pbno, type, quality, reason, featIp, featPort, addInfo);
}
