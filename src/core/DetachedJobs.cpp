#include "core/DetachedJobs.h"

#include <system_error>
#include <thread>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

// OpenSSL (used by the jobs' HTTP client) is set up first, so that its own
// clean-up at exit comes after this registry has waited for the jobs.
DetachedJobs::DetachedJobs() { OPENSSL_init_ssl(0, nullptr); }

DetachedJobs::~DetachedJobs() { waitIdle(std::chrono::seconds(10)); }

DetachedJobs& DetachedJobs::instance() {
    static DetachedJobs jobs;
    return jobs;
}

bool DetachedJobs::run(std::function<void()> job, std::error_code* error) {
    inFlight_.fetch_add(1);
    try {
        std::thread([this, job = std::move(job)]() mutable {
            struct Done {
                std::atomic<int>& count;
                ~Done() {
                    // The thread's TLS state goes now, not at a thread exit
                    // that may come after the process has ended.
                    OPENSSL_thread_stop();
                    count.fetch_sub(1);
                }
            } done{inFlight_};
            // What the job holds goes before it is counted out.
            auto work = std::move(job);
            try {
                work();
            } catch (...) {
                // The job reports its own failures; nothing may leave the thread.
            }
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        inFlight_.fetch_sub(1);
        if (error != nullptr) *error = e.code();
        return false;
    }
}

bool DetachedJobs::waitIdle(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (inFlight_.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
