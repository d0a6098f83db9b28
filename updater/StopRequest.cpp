/*
 * Keeps one process-wide stop flag: Request sets it, Requested and Signal read it, and Clear sets
 * it back to zero.
 */
#include "StopRequest.h"

#include <atomic>

namespace {

// Lock-free, so a signal handler may store into it.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

} // namespace

void StopRequest::Request(int signalNumber) {
    // A non-positive number is stored as -1 so it still counts as a request. For example,
    // Request(0) makes Requested() true while Signal() answers 0.
    stopSignal.store(signalNumber > 0 ? signalNumber : -1, std::memory_order_relaxed);
}

bool StopRequest::Requested() { return stopSignal.load(std::memory_order_relaxed) != 0; }

int StopRequest::Signal() {
    const int value = stopSignal.load(std::memory_order_relaxed);
    return value > 0 ? value : 0;
}

void StopRequest::Clear() { stopSignal.store(0, std::memory_order_relaxed); }
