#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temp folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exitCode = -1;       // exit status, or -1 when killed by a signal
    int signal = 0;          // the terminating signal, if any
    bool timedOut = false;   // killed because it ran past the bound
    std::string out;         // standard output
    std::string err;         // standard error
};

// A child process with its own environment and working folder; output is
// captured into files in the working folder.
class ChildProcess {
public:
    ChildProcess(const std::string& exe, const std::filesystem::path& cwd,
                 const std::map<std::string, std::string>& env, bool inheritEnv = false);
    ~ChildProcess();
    int pid() const { return pid_; }
    void sendSignal(int sig);
    // Waits up to the bound, then kills the child with SIGKILL.
    ProcessResult wait(std::chrono::milliseconds bound);
    bool running();
    std::string currentOut() const;

private:
    int pid_ = -1;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs the program to completion within the bound.
ProcessResult runProcess(const std::string& exe, const std::filesystem::path& cwd,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds bound);

// Waits (bounded) until pred() holds; returns its last value.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Bytes held by live heap blocks of this process. Under AddressSanitizer
// freed blocks sit in its quarantine and keep the resident size up, so the
// allocator's own count is the honest measure there.
size_t liveHeapBytes();

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);

// Path of the built agent binary.
std::string agentBinary();

}  // namespace testsupport
