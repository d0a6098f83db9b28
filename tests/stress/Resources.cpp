#include "Resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZER_HEAP 1
#endif
#endif

#ifdef KORVEL_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace {

size_t sEntries(const char* folder) {
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n; // with the listing's own descriptor: the same in every count
}

size_t sHeapInUse() {
#ifdef KORVEL_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

} // namespace

Resources Resources::now() {
    Resources r;
    r.descriptors = sEntries("/proc/self/fd");
    r.threads = sEntries("/proc/self/task");
    r.heap = sHeapInUse();
    return r;
}

std::string Resources::text() const {
    return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
           std::to_string(heap) + " heap bytes";
}

void expectRoundsGiveEverythingBack(const std::function<void(int)>& round, int rounds, int warmUp,
                                    size_t heapAllowance) {
    for (int i = 0; i < warmUp && !::testing::Test::HasFatalFailure(); ++i)
        round(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Resources before = Resources::now();
    for (int i = 0; i < rounds && !::testing::Test::HasFatalFailure(); ++i)
        round(warmUp + i);
    const size_t heapLimit = before.heap + size_t(rounds) * kHeapSlackPerRound + heapAllowance;
    Resources after = Resources::now();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((after.descriptors > before.descriptors || after.threads > before.threads ||
            after.heap > heapLimit) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = Resources::now();
    }
    EXPECT_LE(after.descriptors, before.descriptors) << "descriptors left open";
    EXPECT_LE(after.threads, before.threads) << "threads left running";
    EXPECT_LE(after.heap, heapLimit)
        << "heap grew by " << (after.heap - before.heap) << " bytes in " << rounds << " rounds";
    printf("%d rounds: before %s; after %s\n", rounds, before.text().c_str(), after.text().c_str());
}
