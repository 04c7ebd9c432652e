/*
 * Checks the CPU count the process may use, from the text of the quota files up to the number of
 * workers. The parsers get plain strings. The cgroup lookup gets a temporary directory as its
 * root, so the mount table, the cgroup path and the quota files are all written by the test. The
 * last test narrows the real affinity mask of its own thread and puts it back.
 */
#include "platform/UsableCpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "core/IoContextRunner.h"

namespace {

namespace fs = std::filesystem;

// No value stands both for "no limit" and for a text that cannot be used; callers cannot tell them
// apart.
struct QuotaCase {
    const char* text;
    std::optional<double> cpus;
};

TEST(UsableCpus, CpuMaxTexts) {
    // The result is quota divided by period: 150000 / 100000 gives 1.5. Zero, a sign, a third
    // field or an overflow refuses the whole text.
    const QuotaCase cases[] = {
        {"max 100000\n", std::nullopt},
        {"max", std::nullopt},
        {"150000 100000\n", 1.5},
        {"200000", 2.0},  // the period left out is 100000
        {"50000 100000", 0.5},
        {"", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"0 100000", std::nullopt},
        {"-5 100000", std::nullopt},
        {"+5 100000", std::nullopt},
        {"1 2 3", std::nullopt},
        {"99999999999999999999999 100000", std::nullopt},  // above 64 bits
        {"100000 max", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parseCpuMax(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(UsableCpus, CfsQuotaPairs) {
    // In this format -1 means no limit, while 250000 / 100000 gives 2.5.
    EXPECT_EQ(platform::parseCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(platform::parseCfsQuota("250000\n", "100000\n"), 2.5);
    EXPECT_EQ(platform::parseCfsQuota("0", "100000"), std::nullopt);
    EXPECT_EQ(platform::parseCfsQuota("100000", "0"), std::nullopt);
    EXPECT_EQ(platform::parseCfsQuota("-2", "100000"), std::nullopt);
    EXPECT_EQ(platform::parseCfsQuota("1e5", "100000"), std::nullopt);
}

// A /proc/self and cgroup tree of a test's own.
class CgroupTree {
public:
    // The path must be relative: joined with an absolute one, the temporary directory would be
    // dropped and the real file system written. A second write to a path replaces its text, and
    // the stream closes at the end of the statement, so the file is complete before it is read.
    void write(const std::string& path, const std::string& text) {
        const fs::path file = dir_.path() / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    fs::path root() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
};

// The proc line is there to be passed over; the cgroup2 line gives the mount point under which the
// cgroup path is looked up.
constexpr const char* kV2Mount =
    "24 1 0:22 / /proc rw - proc proc rw\n"
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(UsableCpus, V2TakesTheSmallestQuotaOfTheCgroupAndItsAncestors) {
    CgroupTree t;
    t.write("proc/self/mountinfo", kV2Mount);
    t.write("proc/self/cgroup", "0::/svc/agent\n");
    t.write("sys/fs/cgroup/cpu.max", "max 100000\n");
    t.write("sys/fs/cgroup/svc/cpu.max", "300000 100000\n");
    t.write("sys/fs/cgroup/svc/agent/cpu.max", "max 100000\n");
    // The cgroup itself and the root say max, so the parent's 300000 / 100000 decides.
    EXPECT_EQ(platform::cgroupCpuQuota(t.root()), 3.0);

    t.write("sys/fs/cgroup/svc/agent/cpu.max", "150000 100000\n");
    // Now the cgroup's own 1.5 is below the parent's 3.0 and wins.
    EXPECT_EQ(platform::cgroupCpuQuota(t.root()), 1.5);
}

TEST(UsableCpus, V1ReadsTheCpuHierarchyAndAContainersOwnView) {
    CgroupTree t;
    t.write("proc/self/mountinfo",
            "24 1 0:22 / /proc rw - proc proc rw\n"
            "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
            "41 30 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    // Only the cpu line counts here: it leads to /box with 200000 / 100000, while the root's -1
    // sets no limit.
    t.write("proc/self/cgroup", "5:memory:/m\n4:cpu,cpuacct:/box\n0::/\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    t.write("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(platform::cgroupCpuQuota(t.root()), 2.0);

    // Inside a container the mount's root is the container's own cgroup.
    CgroupTree c;
    // The mount's root is taken off the cgroup path, which leaves the mount point itself.
    // Appending the full path would look for docker/ab12 below it, where no file exists.
    c.write("proc/self/mountinfo", "40 30 0:35 /docker/ab12 /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
    c.write("proc/self/cgroup", "4:cpu:/docker/ab12\n");
    c.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000");
    c.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000");
    EXPECT_EQ(platform::cgroupCpuQuota(c.root()), 0.5);
}

TEST(UsableCpus, NoQuotaFromMissingOrMalformedFiles) {
    CgroupTree none;
    EXPECT_EQ(platform::cgroupCpuQuota(none.root()), std::nullopt);

    CgroupTree noMount;
    noMount.write("proc/self/mountinfo", "24 1 0:22 / /proc rw - proc proc rw\n");
    noMount.write("proc/self/cgroup", "0::/a\n");
    EXPECT_EQ(platform::cgroupCpuQuota(noMount.root()), std::nullopt);

    CgroupTree bad;
    bad.write("proc/self/mountinfo", kV2Mount);
    bad.write("proc/self/cgroup", "0::/a/../../etc\n");  // not a path the kernel writes
    // A usable quota of 1.0 lies at the mount point, so getting no value shows that the path was
    // refused and not shortened to the root.
    bad.write("sys/fs/cgroup/cpu.max", "100000 100000\n");
    EXPECT_EQ(platform::cgroupCpuQuota(bad.root()), std::nullopt);

    CgroupTree huge;
    huge.write("proc/self/mountinfo", kV2Mount);
    huge.write("proc/self/cgroup", "0::/\n");
    huge.write("sys/fs/cgroup/cpu.max", std::string(100000, '1') + " 100000\n");
    EXPECT_EQ(platform::cgroupCpuQuota(huge.root()), std::nullopt);
}

TEST(UsableCpus, PinnedToTwoCoresTheAgentRunsFourWorkers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one CPU";
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = -1, second = -1;
    // Takes the first two CPUs the thread is allowed to use, as CPUs 0 and 1 may be outside the
    // mask.
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
        if (!CPU_ISSET(cpu, &before)) continue;
        (first < 0 ? first : second) = cpu;
    }
    if (second < 0) GTEST_SKIP() << "fewer than two CPUs allowed";
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(first, &two);
    CPU_SET(second, &two);
    // The mask of the calling thread only; put back below.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    // Counted while pinned; the old mask is back before any expectation is checked.
    const unsigned usable = platform::usableCpuCount();
    sched_setaffinity(0, sizeof before, &before);

    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, 2u);
    // A cgroup quota may lower the count to 1, and both 1 and 2 must give four workers.
    EXPECT_EQ(IoContextRunner::workerCount(usable), 4u);
    EXPECT_LE(platform::usableCpuCount(), std::thread::hardware_concurrency());
}

}  // namespace
