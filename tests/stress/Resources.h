// What a process holds at a moment (open descriptors, threads, heap bytes in use), for the
// stress tests that check that a loop of creating and destroying gives everything back.
//
// Heap: the sanitizer allocator's own count of the bytes in live allocations under
// AddressSanitizer or ThreadSanitizer (glibc's malloc is not used there): exact, so a loop
// that leaks one record per round shows as growth in step with the rounds. Elsewhere glibc's
// mallinfo2, which also counts what glibc keeps for threads (per-thread caches, arenas) and
// moves by kilobytes when threads come and go: reported there, checked only under the
// sanitizers (CI runs these tests under both).
//
// Threads: call from the test's thread only.
#ifndef KORVEL_TEST_RESOURCES_H
#define KORVEL_TEST_RESOURCES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct Resources {
    size_t descriptors = 0; // entries of /proc/self/fd
    size_t threads = 0;     // entries of /proc/self/task
    size_t heap = 0;        // bytes in live allocations

    static Resources now();
    std::string text() const;
};

// Runs `round` (which must leave nothing behind when it returns) `warmUp` times so that
// what lives for the whole process (libraries' contexts, caches, thread arenas) is made, then
// takes the baseline, runs it `rounds` times more and waits (up to a few seconds: descriptors
// and threads of a destroyed link or server go a moment after the destroy returns) for the
// descriptors and threads to be back to the baseline and (sanitizer builds) for the heap to be
// within `rounds * kHeapSlackPerRound` bytes of it (less than any record of ours takes, so
// that a leak of one record per round fails) plus `heapAllowance`, what a library may keep on
// top (a cache that fills over more rounds than the warm-up). Adds a test failure with the
// figures otherwise, and prints them.
constexpr size_t kHeapSlackPerRound = 32;
void expectRoundsGiveEverythingBack(const std::function<void(int)>& round, int rounds,
                                    int warmUp = 3, size_t heapAllowance = 0);

#endif
