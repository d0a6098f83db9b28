/*
 * Descriptor helpers: move a descriptor off 0, make and raise an event-descriptor alarm that stays
 * readable once raised, and wait on a descriptor and that alarm together until a fixed deadline.
 */
#include "unix_descriptor.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

int unix_KeepOffZero(int fd) {
    if (fd != 0)
        return fd;
    // The lowest free descriptor of 1 or above becomes the copy; the original is closed whether or
    // not duplicating worked.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

int unix_CreateAlarm() { return unix_KeepOffZero(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void unix_RaiseAlarm(int alarm) {
    if (alarm < 0)
        return;
    const uint64_t one = 1;
    // Never read back: the count only grows, and the descriptor stays readable.
    (void)!write(alarm, &one, sizeof one);
}

void unix_CloseAlarm(int alarm) {
    if (alarm > 0)
        close(alarm);
}

int unix_PollReadable(int fd, int alarm, int timeoutMs, short* revents) {
    typedef std::chrono::steady_clock Clock;
    // The deadline is fixed once, so a poll retried after EINTR waits only the time that is left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {alarm, POLLIN, 0}};
        const int left = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
        const int ready = poll(p, alarm >= 0 ? 2 : 1, left > 0 ? left : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        // The alarm is looked at first, so it wins even when fd is readable too.
        if (alarm >= 0 && (p[1].revents & POLLIN))
            return -2;
        if (revents != nullptr)
            *revents = p[0].revents;
        return ready > 0 ? 1 : 0;
    }
}
