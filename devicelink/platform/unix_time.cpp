/*
 * Gives millisecond ticks from the wall clock, and a sleep that keeps going after signal
 * interruptions.
 */
#include "aTime.h"

#include <cerrno>
#include <sys/time.h>
#include <time.h>

// Returns 0 when the clock cannot be read; a result of exactly UINT64_MAX is also turned into 0.
uint64_t aTime_GetMSTicks() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return 0;
    uint64_t ticks =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    return ticks == UINT64_MAX ? 0 : ticks;
}

void aTime_MSSleep(uint32_t milliseconds) {
    uint64_t remaining = static_cast<uint64_t>(milliseconds) * 1000u;
    while (remaining > 0) {
        // Each slice stays below one second because tv_nsec must be under 1e9; 2500 ms becomes
        // 999999, 999999 and 500002 µs.
        uint64_t slice = remaining > 999999u ? 999999u : remaining;
        struct timespec pause = {0, static_cast<long>(slice * 1000u)};
        // Resume after a signal so the slice is slept in full.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        remaining -= slice;
    }
}
