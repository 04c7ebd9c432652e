#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// A shared_ptr that threads load and replace at the same time, with the
// interface of std::atomic<std::shared_ptr<T>>. That type's load in
// libstdc++ 12 releases its internal lock with relaxed order, so a load and a
// later store race on the stored pointer (ThreadSanitizer reports it); this
// one guards the pointer with a mutex. The value a store replaces is
// released after the lock, so no destructor runs under it.
template <typename T>
class AtomicSharedPtr {
public:
    constexpr AtomicSharedPtr() noexcept = default;
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    void store(std::shared_ptr<T> desired, std::memory_order order = std::memory_order_seq_cst) {
        exchange(std::move(desired), order);
    }

    std::shared_ptr<T> exchange(std::shared_ptr<T> desired, std::memory_order = std::memory_order_seq_cst) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_.swap(desired);
        }
        return desired;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};
