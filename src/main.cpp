#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "AgentParts.h"
#include "core/DetachedJobs.h"
#include "core/HttpClient.h"
#include "core/IoContextRunner.h"
#include "core/Logger.h"
#include "core/MemoryReturn.h"
#include "core/SignalManager.h"
#include "platform/FileLimit.h"
#include "platform/LargeBlocks.h"
#include "platform/UsableCpus.h"
#include "session/SessionManager.h"
#include "telemetry/CrashLogTracker.h"

namespace {

// Every player costs descriptors; the usual soft limit is far below the hard one.
void logOpenFileLimit(const platform::FileLimitChange& change) {
    if (change.error != 0)
        LOG_WARN("파일 디스크립터 한도를 올리지 못했습니다: {} (현재 {})", std::strerror(change.error), change.before);
    else
        LOG_INFO("파일 디스크립터 한도: {} -> {}", change.before, change.after);
}

void shutdownLogging() {
    if (Logger::initialized.load()) Logger::shutdown();
}

}  // namespace

int main() {
    std::unique_ptr<boost::asio::io_context> ioc;
    std::shared_ptr<SessionManager> sessionManager;
    std::shared_ptr<SignalManager> signalManager;
    try {
        if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                    OPENSSL_INIT_LOAD_SSL_STRINGS,
                                nullptr) != 1) {
            return 1;
        }

        platform::mapLargeBlocks();
        Logger::init("VOZARUVAroduzez");
        CrashLogTracker::initialize("VOZARUVAroduzez");
        std::signal(SIGPIPE, SIG_IGN);
        // libcurl's process-wide set-up, before any thread can make a request.
        HttpClient::setUp();
        logOpenFileLimit(platform::raiseOpenFileLimit());

        ioc = std::make_unique<boost::asio::io_context>();
        sessionManager = std::make_shared<SessionManager>(*ioc, AgentParts::session());
        signalManager = std::make_shared<SignalManager>(*ioc, sessionManager);
        sessionManager->setSignalManager(signalManager);

        sessionManager->start();
        signalManager->start();

        // The CPUs the process may run on, not the machine's: a worker beyond
        // them only adds hand-offs between threads that share a core.
        IoContextRunner::runIoContext(*ioc, IoContextRunner::workerCount(platform::usableCpuCount()));
        // Work on threads of its own (a lookup, a collector record, a port
        // mapping's removal) ends within its own time-out; a memory
        // give-back that waits for its turn does not run.
        MemoryReturn::process().stop();
        const bool jobsDone = DetachedJobs::instance().waitIdle(std::chrono::seconds(5));
        if (!jobsDone)
            LOG_WARN("끝나지 않은 백그라운드 작업 {}개를 두고 종료합니다.", DetachedJobs::instance().inFlight());
        LOG_INFO("프로그램 종료 절차가 완료되었습니다.");

        signalManager.reset();
        sessionManager.reset();
        ioc.reset();
        shutdownLogging();
        // A job still running would outlive the statics it uses: the process
        // ends without destroying them.
        if (!jobsDone) std::_Exit(0);
        return 0;
    } catch (const std::exception& e) {
        signalManager.reset();
        sessionManager.reset();
        ioc.reset();
        LOG_ERROR("프로그램 실행 중 오류: {}", e.what());
        shutdownLogging();
        return 1;
    }
}
