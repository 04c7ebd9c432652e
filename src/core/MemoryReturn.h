#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Gives the allocator's free pages back to the system, off the threads that
// ask for it. The give-back walks every heap of the allocator: a few
// milliseconds on a quiet machine, hundreds on a loaded one, against about
// two microseconds for the release of a frame that asks for it. So the
// release paths (the buffer pool, the session's end) only ask; one
// background job (a DetachedJobs thread) gives back, at most once per
// spacing, and requests that come while it runs or waits fold into its next
// round. The job ends once nothing is asked; shutdown stops it (stop()),
// and DetachedJobs waits for it, bounded.
//
// Any thread may ask; asking never blocks on a give-back.
class MemoryReturn {
public:
    static constexpr std::chrono::milliseconds kSpacing{5000};

    // The give-back; true when pages went back.
    using GiveBack = std::function<bool()>;

    // The one of the process (the allocator's give-back, kSpacing). Never
    // destroyed: buffers are released while statics go away; its job is
    // stopped at exit before DetachedJobs waits for the jobs.
    static MemoryReturn& process();

    MemoryReturn();
    MemoryReturn(GiveBack giveBack, std::chrono::milliseconds spacing);
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;
    // Stops the job; it may still finish a give-back under way.
    ~MemoryReturn();

    // Asks for a give-back; `freedBytes` (what the caller freed) goes into
    // the log line only.
    void request(std::size_t freedBytes = 0);
    // Ends the job: a waiting round does not run, one under way finishes;
    // requests from now on are ignored. Waits up to `limit` for the job to
    // end; true when none runs.
    bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

    struct Stats {
        uint64_t requests = 0;
        uint64_t runs = 0;  // give-backs done
    };
    Stats stats() const;

    // For tests: the process's give-back and spacing replaced for the life
    // of the object (the job must be idle when it is made and goes), then
    // put back.
    class Override {
    public:
        Override(GiveBack giveBack, std::chrono::milliseconds spacing);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        GiveBack giveBack_;
        std::chrono::milliseconds spacing_;
    };

    struct State;

private:
    std::shared_ptr<State> state_;
};
