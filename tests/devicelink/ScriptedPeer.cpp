/*
 * A background thread polls the descriptor, rebuilds frames from the byte stream by their length
 * byte, records each one under mLock and wakes waiters through mChanged. A frame whose first byte
 * is 0xAD with length byte 0 gets an empty reply, with the address taken in turn from the sync
 * list. Tests read the record through frames, count and the wait methods, and write raw bytes
 * through send, whose own lock keeps them from interleaving with the thread's replies.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

ScriptedPeer::ScriptedPeer(int fd) : mFd(fd) {
    mThread = std::thread([this] { run(); });
}

// The stop flag is checked only between polls, so the join waits at most about one 20 ms poll; the
// descriptor is closed after the join so the thread never polls a closed one.
ScriptedPeer::~ScriptedPeer() {
    mStop = true;
    mThread.join();
    close(mFd);
}

void ScriptedPeer::answerSyncFrom(std::vector<uint8_t> addresses) {
    std::lock_guard<std::mutex> hold(mLock);
    mSyncAddresses = std::move(addresses);
    // Resetting the index makes a new list start from its first address.
    mNextSync = 0;
}

void ScriptedPeer::send(const Bytes& bytes) {
    std::lock_guard<std::mutex> hold(mWriteLock);
    size_t done = 0;
    while (done < bytes.size()) {
        // Never SIGPIPE when the host has gone: sockets get MSG_NOSIGNAL, a pty cannot raise it.
        ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // ENOTSOCK means the descriptor is a pty or another non-socket, so the same bytes go
        // through plain write instead.
        if (n < 0 && errno == ENOTSOCK)
            n = write(mFd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // On a zero write or any other error the remaining bytes are abandoned, with nothing
        // reported to the caller.
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::vector<Bytes> ScriptedPeer::frames() {
    std::lock_guard<std::mutex> hold(mLock);
    return mFrames;
}

size_t ScriptedPeer::count(const Bytes& frame) {
    std::lock_guard<std::mutex> hold(mLock);
    size_t n = 0;
    for (const auto& f : mFrames)
        n += f == frame;
    return n;
}

bool ScriptedPeer::waitFor(const std::function<bool(const std::vector<Bytes>&)>& predicate,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    // The predicate runs while mLock is held, so it must not call frames or count, which lock it
    // again.
    return mChanged.wait_for(hold, timeout, [&] { return predicate(mFrames); });
}

bool ScriptedPeer::waitForCount(const Bytes& frame, size_t n, std::chrono::milliseconds timeout) {
    return waitFor(
        [&](const std::vector<Bytes>& frames) {
            size_t seen = 0;
            for (const auto& f : frames)
                seen += f == frame;
            return seen >= n;
        },
        timeout);
}

bool ScriptedPeer::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, timeout, [&] { return mClosed; });
}

void ScriptedPeer::clear() {
    std::lock_guard<std::mutex> hold(mLock);
    mFrames.clear();
}

void ScriptedPeer::run() {
    Bytes frame;
    while (!mStop) {
        struct pollfd p = {mFd, POLLIN, 0};
        // The 20 ms timeout bounds how long the loop takes to notice mStop.
        if (poll(&p, 1, 20) <= 0)
            continue;
        uint8_t buffer[256];
        ssize_t n = read(mFd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            std::lock_guard<std::mutex> hold(mLock);
            mClosed = true;
            mChanged.notify_all();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            frame.push_back(buffer[i]);
            // A frame is complete once its length byte and that many data bytes are in.
            if (frame.size() < 2 || frame.size() < size_t(frame[1]) + 2)
                continue;
            Bytes reply;
            {
                std::lock_guard<std::mutex> hold(mLock);
                mFrames.push_back(frame);
                if (frame[0] == 0xAD && frame[1] == 0 && !mSyncAddresses.empty()) {
                    // With addresses {4, 5}, successive sync frames get 04 00, 05 00, then 04 00
                    // again.
                    reply = {mSyncAddresses[mNextSync % mSyncAddresses.size()], 0};
                    mNextSync++;
                }
                mChanged.notify_all();
            }
            // The reply is sent after mLock is released, so waiters are not held up by the write.
            if (!reply.empty())
                send(reply);
            frame.clear();
        }
    }
}

LoopbackListener::LoopbackListener() {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0 lets the kernel choose the port, which getsockname then reads back.
    if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(mFd, 4) != 0 || getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("loopback listener");
    mPort = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (mFd >= 0)
        close(mFd);
}

int LoopbackListener::accept(std::chrono::milliseconds timeout) {
    struct pollfd p = {mFd, POLLIN, 0};
    // Polling first keeps accept from blocking past the timeout.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return -1;
    return ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
}

uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }
