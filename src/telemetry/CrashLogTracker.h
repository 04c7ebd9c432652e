#pragma once

#include <filesystem>
#include <string>

// Where the crash harvest keeps the time of the newest report it has
// handled: one line in Library/Application Support/VORN/<app>_crashTime.log
// under the home folder. Set up by main before any other thread runs;
// afterwards only the harvest thread touches it.
class CrashLogTracker {
public:
    CrashLogTracker() = delete;

    // Locates (creating when missing) the state file and loads it. Failures
    // are logged and leave the tracker uninitialised; nothing is thrown.
    static void initialize(const std::string& appName);
    // Reads the first line of the state file into the stored timestamp.
    static void loadProcessedTimestamps();
    // Replaces the state file with the timestamp and adopts it. The file is
    // swapped in whole (temporary file, then rename), so a crash mid-write
    // leaves the previous time. Does nothing while uninitialised.
    static void markAsProcessed(const std::string& timestamp);

    static bool isInitialized() { return initialized_; }
    static const std::string& processedTimestamp() { return processedTimestamp_; }
    static const std::filesystem::path& processedCrashFilePath() { return processedCrashFilePath_; }

    // Back to the state before initialize (tests only).
    static void resetForTests();

private:
    friend class CollectorLog;

    static bool initialized_;
    static std::filesystem::path processedCrashFilePath_;
    static std::string processedTimestamp_;
};
