#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

namespace testsupport {

// True in an AddressSanitizer build (gcc says so with __SANITIZE_ADDRESS__,
// clang through __has_feature).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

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
    // Soft and hard RLIMIT_NOFILE set in the child before it runs exe.
    struct FileLimit {
        uint64_t soft = 0;
        uint64_t hard = 0;
    };

    ChildProcess(const std::string& exe, const std::filesystem::path& cwd,
                 const std::map<std::string, std::string>& env, bool inheritEnv = false,
                 const std::vector<std::string>& args = {},
                 std::optional<FileLimit> fileLimit = std::nullopt);
    ~ChildProcess();
    int pid() const { return pid_; }
    void sendSignal(int sig);
    // Waits up to the bound, then kills the child with SIGKILL.
    ProcessResult wait(std::chrono::milliseconds bound);
    bool running();
    std::string currentOut() const;
    std::string currentErr() const;

private:
    int pid_ = -1;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs the program to completion within the bound.
ProcessResult runProcess(const std::string& exe, const std::filesystem::path& cwd,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds bound,
                         const std::vector<std::string>& args = {});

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

// Runs fn on the strand (or any executor) and returns its value; nullopt
// when it did not run within the bound (a stuck strand). The promise is
// shared, so a late run after a timed-out wait touches nothing gone.
template <typename Executor, typename Fn>
auto askOn(const Executor& strand, Fn fn, std::chrono::milliseconds bound = std::chrono::seconds(30))
    -> std::optional<decltype(fn())> {
    auto answer = std::make_shared<std::promise<decltype(fn())>>();
    auto result = answer->get_future();
    boost::asio::post(strand, [answer, fn = std::move(fn)]() mutable { answer->set_value(fn()); });
    if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Waits (bounded) until every job queued on the strand (or any executor) so
// far has run: a no-op goes through it and is waited for. False when it did
// not run within the bound (a stuck strand). The bound is for a stuck strand,
// not a timing: big jobs under a sanitizer on a busy machine take seconds.
template <typename Executor>
bool drainStrand(const Executor& strand, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return askOn(strand, [] { return true; }, bound).has_value();
}

// The same for actors (anything with a strand()), one after another in the
// order given: what the first routes to the second while it drains is
// queued before the second's no-op.
template <typename... Actors>
bool drainActors(const Actors&... actors) {
    return (drainStrand(actors.strand()) && ...);
}

// Sets (or, with no value, clears) an environment variable for one scope;
// the old value or its absence comes back afterwards. TZ changes are
// applied at once (tzset).
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) const;
    std::string name_;
    std::optional<std::string> old_;
};

// For one scope no new thread can start: the default stack is set larger
// than the address space. The old default comes back afterwards.
class NoNewThreads {
public:
    NoNewThreads();
    ~NoNewThreads();
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;
    bool active() const { return active_; }

private:
    pthread_attr_t saved_{};
    bool active_ = false;
};

// Bytes held by live heap blocks of this process. Under AddressSanitizer
// freed blocks sit in its quarantine and keep the resident size up, so the
// allocator's own count is the honest measure there.
size_t liveHeapBytes();

// The ids of this process's threads now.
std::set<pid_t> processThreads();
// The thread has ended, or waits in a futex (a mutex, condition variable or
// future): it has stopped at a lock.
bool threadEndedOrWaitsOnALock(pid_t tid);

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);

// Path of the built agent binary.
std::string agentBinary();

}  // namespace testsupport
