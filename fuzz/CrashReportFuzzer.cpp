// libFuzzer target for the crash harvest's reading of a crash report: each
// input is written as a report file under the agent's report name and handed
// to the harvest's per-file entry, which splits it into JSON blocks,
// summarises them and builds the crash record (sent to a closed local port).
// The harvest loop logs and skips a report whose handling throws; anything
// else escaping, or a memory fault, is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "telemetry/CollectorLog.h"

namespace {

struct Process {
    Process() {
        fuzzsupport::setUpProcess();
        char folder[] = "/tmp/crash-report-fuzz-XXXXXX";
        fuzzsupport::check(::mkdtemp(folder) != nullptr);
        dir = folder;
        path = dir + "/VOZARUVAroduzez-2026-01-02-030405.ips";
    }
    ~Process() {
        std::remove(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Process process;  // its folder goes when libFuzzer exits
    Process* p = &process;
    std::FILE* file = std::fopen(p->path.c_str(), "wb");
    fuzzsupport::check(file != nullptr);
    fuzzsupport::check(size == 0 || std::fwrite(data, 1, size, file) == size);
    fuzzsupport::check(std::fclose(file) == 0);

    std::string timestamp;
    try {
        fuzzsupport::check(CollectorLog::handleCrashFile(p->path, timestamp));
        fuzzsupport::check(timestamp == "2026-01-02-030405");
    } catch (const std::exception&) {
    }
    fuzzsupport::settleCollector();
    return 0;
}
