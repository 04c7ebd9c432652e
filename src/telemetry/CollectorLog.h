#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Numbers as the log collector expects them.
enum SOCKET_CLOSE_TYPE {
    SOCKET_CLOSE_CENTER = 1,
    SOCKET_CLOSE_FEATURE = 2,
    SOCKET_CLOSE_GATEWAY = 3,
};

enum P2P_STATUS_LOG_TYPE {
    P2P_STATUS_FRAME_GAP = 306,
    P2P_STATUS_BAD_LIVE_CACHE2 = 401,
};

enum STREAM_STATUS_LOG_TYPE {
    STREAM_STATUS_EMERGENCY = 1006,
};

enum POWER_STATUS_LOG_TYPE {
    POWER_STATUS_SLEEP = 2,
    POWER_STATUS_WAKE = 3,
};

// Query-text building blocks. A field is key 0x06 '=' 0x06 value; fields are
// joined by 0x06 '&' 0x06. Keys and values go in unchanged.
//
// Appends one field to the NUL-terminated text in buf (size bytes). Returns
// the new length, or -1 (text unchanged) when an argument is null or the
// field and the NUL would not fit.
int addRearLog(char* buf, std::size_t size, const char* key, const char* value);
// The same with a JSON value, written compactly and cut to 255 bytes.
int addRearLog(char* buf, std::size_t size, const char* key, const nlohmann::json& value);
// Writes the action head (m_type, s_type, action, build_date, os) into buf.
// Returns the length of the whole head, which may exceed the buffer.
int makeActionLog(char* buf, std::size_t size, const char* mType, int sType, int action);

// The process-wide client of the HTTP log collector. Every record becomes one
// signed GET on a detached thread of its own: fire and forget, no retry.
class CollectorLog {
public:
    using SocketCloseType = SOCKET_CLOSE_TYPE;

    static constexpr std::size_t kLogBufferSize = 8192;
    static constexpr std::size_t kEncodedBufferSize = 4096;
    // Requests allowed at once; a record beyond it is dropped (one error
    // line per burst of drops).
    static constexpr int kMaxRequestsInFlight = 32;

    // Created on first use (thread-safe).
    static CollectorLog* getInstance();

    // Signs the record text and starts its request; returns at once and never
    // throws: every failure is only logged.
    static void sendLog(const std::string& a, const std::string& cs, const std::string& uid);
    // Performs one GET of the URL on a new detached thread, unless
    // kMaxRequestsInFlight are running already.
    static void requestCollectorLog(const std::string& url);
    // Request threads not yet finished (lets tests and shutdown wait, bounded).
    static int pendingRequests();

    // The viewer's id, set by the player link and sent with the "html5" records.
    void setUserId(const std::string& userId);
    std::string getUserId() const;

    // Start-up record (action 1, with the time since boot).
    void startActionLog();
    // Sleep (2) and wake (3) records.
    static void powerStatusLog(POWER_STATUS_LOG_TYPE type);
    void sendP2PStatusLog(std::string bj, int64_t bno, int64_t pbno, int quality, int mySess,
                          P2P_STATUS_LOG_TYPE status, int oldParent, int childCnt, int detailReason,
                          const std::string& addInfo);
    void closeInfoLog(const std::string& bj, int64_t bno, int64_t pbno, SOCKET_CLOSE_TYPE type, int quality,
                      int reason, uint32_t featIp, uint32_t featPort, const char* addInfo);
    void upnpStatusLog(const std::string& bj, int64_t bno, int64_t pbno, int hasNat, int upnpSuccess,
                       int upnpErrorCode, int peerhitSuccess, const std::string& peerhitReason, int uploadSpeedKbps);
    void joinElapsedLog(const std::string& bj, int64_t bno, int64_t pbno, uint64_t joinElapsedMs, int mySess);
    void reqParentLog(const std::string& bj, int64_t bno, int64_t pbno, int quality, int allocType, int detailReason,
                      int mySess);
    void sendStreamStatusLog(std::string bj, uint32_t bno, uint32_t pbno, STREAM_STATUS_LOG_TYPE type,
                             std::string addInfo);

    // Starts the one crash-harvest thread; throws std::system_error ("thread
    // constructor failed") only when the thread cannot be created.
    void startCrashLogAsyncOnce();
    // Sends every crash report newer than the stored time, then stores the
    // newest time tried. Runs on the harvest thread.
    void startCrashLog();
    // One report: its time goes to `timestamp` before the file is read.
    // False when the path is not a crash report; throws when the report
    // cannot be read or summarised.
    static bool handleCrashFile(const std::string& path, std::string& timestamp);
    // Builds and sends the crash record of a summary. Throws when the summary
    // lacks "os_version", "app_version" or "build_version", or holds them
    // with the wrong type: nothing is sent then.
    static void makeCrashLog(const nlohmann::json& summary);

    // Time since boot as "hh:mm:ss" (hours not wrapped); "00:00:00" when the
    // boot time is unknown.
    static std::string bootTimeText();
    static std::string bootTimeText(std::optional<std::time_t> bootTime, std::time_t now);

private:
    CollectorLog() = default;

    static CollectorLog* instance_;

    mutable std::mutex userIdMutex_;
    std::string userId_;
};

// Connection-close record through the process-wide instance.
void collectorLogCloseInfoLog(const std::string& bj, int64_t bno, int64_t pbno, SOCKET_CLOSE_TYPE type, int quality,
                              int reason, uint32_t featIp, uint32_t featPort, const char* addInfo);
