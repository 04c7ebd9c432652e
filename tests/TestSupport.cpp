/*
 * Gives the tests their process-level tools: scoped folders, environment and thread defaults that
 * destructors undo, child processes with captured output, and readings of heap and thread state. A
 * ChildProcess forks in its constructor with its streams redirected to files; running() polls and
 * reaps it, wait() repeats that until the bound and then kills, and the files supply the result's
 * text. Once a child is reaped its pid must not be used again, since the system may give the
 * number to another process.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define TEST_SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_SUPPORT_ASAN 1
#endif
#endif
#ifdef TEST_SUPPORT_ASAN
// From the sanitizer runtime; GCC installs no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

size_t liveHeapBytes() {
#ifdef TEST_SUPPORT_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    // uordblks counts the blocks in use inside the arenas, hblkhd those that malloc mapped
    // separately. Big blocks show up only in the second.
    return info.uordblks + info.hblkhd;
#endif
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // For a folder that already exists this returns false without an error, so only true
        // proves that the folder is new and may be deleted later. Otherwise another random number
        // is tried.
        if (std::filesystem::create_directory(candidate, ec)) {
            // With symbolic links resolved, the path matches what a process started in the folder
            // sees as its working directory.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The text is copied because apply() may invalidate the pointer. If the variable was absent,
    // old_ stays empty and the destructor unsets it; a variable set to "" is restored as "".
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

NoNewThreads::NoNewThreads() {
    if (pthread_getattr_default_np(&saved_) != 0) return;
    pthread_attr_t huge;
    if (pthread_attr_init(&huge) != 0) return;
    // 2^47 bytes is 128 TiB, a stack that cannot be mapped, so creating a thread with default
    // attributes fails, std::thread included. active_ is true only if both calls worked, and only
    // then does the destructor restore the default.
    active_ = pthread_attr_setstacksize(&huge, size_t{1} << 47) == 0 && pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
}

NoNewThreads::~NoNewThreads() {
    if (active_) pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
}

void ScopedEnv::apply(const std::optional<std::string>& value) const {
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
    if (name_ == "TZ") ::tzset();
}

std::string readFile(const std::filesystem::path& p) {
    // A file that does not exist reads as an empty string, so output can be polled before the
    // child has created it.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string agentBinary() {
    // A bench may run another build of the agent (an earlier commit's) beside
    // the same fakes and baselines.
    if (const char* other = std::getenv("AGENT_BINARY"); other != nullptr && *other != '\0') return other;
    return AGENT_BINARY;
}

ChildProcess::ChildProcess(const std::string& exe, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env, bool inheritEnv,
                           const std::vector<std::string>& args,
                           std::optional<FileLimit> fileLimit) {
    // Numbers the children of this test process, so several in one folder keep separate files:
    // .child-1.out, then .child-2.out.
    static int counter = 0;
    ++counter;
    outPath_ = cwd / (".child-" + std::to_string(counter) + ".out");
    errPath_ = cwd / (".child-" + std::to_string(counter) + ".err");

    // Build everything before fork: only async-signal-safe calls after it.
    std::vector<std::string> envText;
    if (inheritEnv) {
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto key = kv.substr(0, kv.find('='));
            // Names given in env replace inherited ones. With both in the list, getenv() in the
            // child would normally find the inherited one first.
            if (!env.count(key)) envText.push_back(kv);
        }
    } else {
        if (const char* path = ::getenv("PATH")) envText.push_back(std::string("PATH=") + path);
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = ::getenv(keep); v && !env.count(keep)) envText.push_back(std::string(keep) + "=" + v);
    }
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    // These are pointers into the strings of envText, which must not grow from here on; argv
    // depends on argText in the same way.
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{exe};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwdText = cwd.string(), outText = outPath_.string(), errText = errPath_.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child must leave through execve or _exit and never return into test code. Failures show
    // up as exit codes: 125 for the file limit, 126 for the folder, 127 for the program. Its own
    // process group keeps a Ctrl+C at the terminal away from it.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Opened before chdir, because outPath_ already contains cwd and a relative one would be
        // applied twice.
        int fo = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = ::open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fi = ::open("/dev/null", O_RDONLY);
        if (fo >= 0) ::dup2(fo, 1);
        if (fe >= 0) ::dup2(fe, 2);
        if (fi >= 0) ::dup2(fi, 0);
        if (::chdir(cwdText.c_str()) != 0) ::_exit(126);
        if (fileLimit) {
            const rlimit limit{static_cast<rlim_t>(fileLimit->soft), static_cast<rlim_t>(fileLimit->hard)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        // Nothing of the test process but the three streams reaches the
        // program: a descriptor opened without close-on-exec by another
        // thread (a fake's socket between its accept and its fcntl) would
        // otherwise outlive its owner's close in the child.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // Also covers a child that has ended but was not yet reaped, so no zombie stays behind.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

void ChildProcess::sendSignal(int sig) {
    // An ended child keeps its pid until it is reaped, so this cannot hit an unrelated process.
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int st = 0;
    // Returns 0 at once while the child runs. The exit status is handed out only once, so it is
    // stored together with reaped_.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

std::string ChildProcess::currentOut() const { return readFile(outPath_); }
std::string ChildProcess::currentErr() const { return readFile(errPath_); }

ProcessResult ChildProcess::wait(std::chrono::milliseconds bound) {
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + bound;
    // running() comes first, so a child that has already ended is reaped even with a bound of
    // zero.
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!reaped_) {
        result.timedOut = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    // An exit with status 1 gives exitCode 1 and signal 0; death by SIGKILL leaves exitCode at -1
    // and sets signal to 9.
    if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
    result.out = readFile(outPath_);
    result.err = readFile(errPath_);
    return result;
}

ProcessResult runProcess(const std::string& exe, const std::filesystem::path& cwd,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds bound,
                         const std::vector<std::string>& args) {
    ChildProcess child(exe, cwd, env, false, args);
    return child.wait(bound);
}

std::set<pid_t> processThreads() {
    std::set<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        try {
            // Each entry is named after a thread id; a name that is not a number makes stol throw
            // and is skipped.
            out.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        } catch (const std::exception&) {
        }
    }
    return out;
}

bool threadEndedOrWaitsOnALock(pid_t tid) {
    // The first field is the number of the system call the thread is
    // blocked in ("running" while it runs).
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call;
    // No readable entry is taken to mean that the thread is gone.
    if (!(in >> call)) return true;
    // On x86-64 SYS_futex is 202, so a line starting with "202" matches and "running" does not. It
    // is a snapshot: a brief wait for a contended mutex also gives true.
    return call == std::to_string(SYS_futex);
}

}  // namespace testsupport
