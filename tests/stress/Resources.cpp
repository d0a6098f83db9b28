/*
 * Measures what the process holds and checks that repeated rounds give it all back. now() counts
 * the entries of /proc/self/fd and /proc/self/task and reads the heap in use, from the sanitizer
 * allocator in sanitizer builds and from glibc's mallinfo2 elsewhere.
 * expectRoundsGiveEverythingBack runs warm-up rounds, takes a baseline, runs the measured rounds
 * and then polls until the figures fall back, reporting through gtest expectations. The heap is
 * compared only when kHeapIsExact.
 */
#include "Resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC's predefined sanitizer macros are checked first, then clang's __has_feature form; either one
// sets the flag.
#define KORVEL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZER_HEAP 1
#endif
#endif

#ifdef KORVEL_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
#include <malloc.h>
#endif

namespace {

#ifdef KORVEL_SANITIZER_HEAP
constexpr bool kHeapIsExact = true;
#else
constexpr bool kHeapIsExact = false; // glibc's figure: reported, not checked (Resources.h)
#endif

// Names starting with '.' are skipped, which leaves out "." and "..".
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

// What each open descriptor refers to, for the message of a failure.
std::string sDescriptorTargets() {
    std::string text;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            // readlink adds no terminator. The zeroed buffer and the size - 1 limit keep the text
            // terminated, and targets longer than 255 bytes are cut short.
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) < 0)
                continue;
            text += std::string(" ") + e->d_name + "=" + target;
        }
        closedir(d);
    }
    return text;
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
#ifdef KORVEL_SANITIZER_HEAP
    // The sanitizer's symbolizer is a child process on two pipes, started at the first report
    // (a suppressed one too, such as libusb's, at any moment): start it before counting.
    char frame[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F", frame, sizeof frame);
#endif
    // Warm-up rounds get indices 0 to warmUp - 1, and the measured rounds continue from warmUp. A
    // fatal failure inside a round stops either loop early.
    for (int i = 0; i < warmUp && !::testing::Test::HasFatalFailure(); ++i)
        round(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string descriptorsBefore = sDescriptorTargets(); // counted in the baseline
    const Resources before = Resources::now();
    for (int i = 0; i < rounds && !::testing::Test::HasFatalFailure(); ++i)
        round(warmUp + i);
    // For example, 40 rounds with an allowance of 128 * 1024 give before.heap + 40 * 32 + 131072 =
    // before.heap + 132352.
    const size_t heapLimit = before.heap + size_t(rounds) * kHeapSlackPerRound + heapAllowance;
    Resources after = Resources::now();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 20 ms for up to 5 seconds. The heap joins the condition only when kHeapIsExact,
    // so glibc builds never wait on it.
    while ((after.descriptors > before.descriptors || after.threads > before.threads ||
            (kHeapIsExact && after.heap > heapLimit)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = Resources::now();
    }
    EXPECT_LE(after.descriptors, before.descriptors)
        << "descriptors left open; before:" << descriptorsBefore
        << "\nafter:" << sDescriptorTargets();
    EXPECT_LE(after.threads, before.threads) << "threads left running";
    if (kHeapIsExact) {
        // This message is built only on failure, where after.heap > heapLimit >= before.heap, so
        // the subtraction cannot wrap.
        EXPECT_LE(after.heap, heapLimit)
            << "heap grew by " << (after.heap - before.heap) << " bytes in " << rounds << " rounds";
    }
    // Printed whether the checks pass or fail, so glibc builds still show their heap figures.
    printf("%d rounds: before %s; after %s\n", rounds, before.text().c_str(), after.text().c_str());
}
