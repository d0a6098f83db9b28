/*
 * Runs the virtual module behind a pseudo-terminal pair, with one background thread that waits on
 * the master and on an eventfd. The constructor opens the pair, then hooks the module's output to
 * send and its link control to goAway and comeBack, then starts run. The destructor undoes these
 * steps in reverse, unhooking the module before it stops and joins the thread. lock_ guards the
 * descriptors, paths and prefix, which both the I/O thread and callers on other threads touch.
 * Every change of descriptors is followed by wake, so that run leaves a poll on a stale master and
 * picks up the new one.
 */
#include "PtyTransport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace vmod {

PtyTransport::PtyTransport(Module& module, Kind kind, const std::string& link)
    : module_(module), kind_(kind), link_(link) {
    // Non-blocking, so that the drain read in run returns at once even when the counter is zero.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        throw std::runtime_error("eventfd failed");
    // open can throw after the eventfd exists. The eventfd is closed here before the exception
    // goes on, because no destructor runs for a constructor that throws.
    try {
        open();
    } catch (...) {
        close(wakeFd_);
        throw;
    }
    module_.attach([this](const uint8_t* b, size_t n) { send(b, n); });
    module_.setLinkControl({[this](bool) { goAway(); }, [this] { comeBack(); }});
    thread_ = std::thread([this] { run(); });
}

// The module is unhooked first, so no callback reaches this object while it is torn down. stop_
// and wake then let run leave its poll before the join.
PtyTransport::~PtyTransport() {
    module_.setLinkControl({});
    module_.detach();
    stop_ = true;
    wake();
    thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    closeAll();
    if (!link_.empty())
        unlink(link_.c_str());
    close(wakeFd_);
}

void PtyTransport::setNodePrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock_);
    nodePrefix_ = prefix;
}

// The orderly flag is ignored, because a pseudo-terminal has only one way to go away. The link
// goes with the descriptors, so a host finds no node while the module is away.
void PtyTransport::goAway() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closeAll();
        if (!link_.empty())
            unlink(link_.c_str());
    }
    wake();
}

// With a prefix set, the link path is recomputed from the module's serial number as it is now.
void PtyTransport::comeBack() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closeAll();
        if (!nodePrefix_.empty())
            link_ = nodePath(nodePrefix_, module_.serialNumber());
    }
    try {
        open();
    } catch (const std::exception&) {
        // No pseudo-terminal to be had: the module stays away, as a host would see it.
    }
    wake();
}

// For example, prefix '/tmp/vm-' and serial 0x1A2B give '/tmp/vm-00001A2B'.
std::string PtyTransport::nodePath(const std::string& prefix, uint32_t serialNumber) {
    char tail[16];
    snprintf(tail, sizeof tail, "%08X", serialNumber);
    return prefix + tail;
}

std::string PtyTransport::path() const {
    std::lock_guard<std::mutex> hold(lock_);
    return link_.empty() ? slavePath_ : link_;
}

std::string PtyTransport::slavePath() const {
    std::lock_guard<std::mutex> hold(lock_);
    return slavePath_;
}

// Raw mode with VMIN 0 lets a read on the slave return without a byte. VTIME 1 makes a Node read
// first wait up to a tenth of a second. The master is made non-blocking so that send's write loop
// stops when the buffer is full instead of waiting.
void PtyTransport::open() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        throw std::runtime_error("ptsname failed");
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        throw std::runtime_error("cannot open the slave");
    }
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = kind_ == Kind::Node ? 1 : 0;
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // If the symlink fails, both new descriptors are closed and the fields keep their previous
    // values.
    std::lock_guard<std::mutex> hold(lock_);
    if (!link_.empty()) {
        unlink(link_.c_str());
        if (symlink(name, link_.c_str()) != 0) {
            close(slave);
            close(master);
            throw std::runtime_error("cannot link " + link_);
        }
    }
    masterFd_ = master;
    slaveFd_ = slave;
    slavePath_ = name;
}

void PtyTransport::closeAll() {
    if (masterFd_ >= 0)
        close(masterFd_);
    if (slaveFd_ >= 0)
        close(slaveFd_);
    masterFd_ = slaveFd_ = -1;
}

// Adds one to the eventfd counter, which makes the poll in run return. The result of the write is
// ignored.
void PtyTransport::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void PtyTransport::hangUp() {
    {
        // The I/O thread polls the master; it is told to forget it before it goes.
        std::lock_guard<std::mutex> hold(lock_);
        closeAll();
    }
    wake();
}

// An open failure here is not caught. It reaches the caller with the transport left closed.
void PtyTransport::reopen() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closeAll();
    }
    open();
    wake();
}

// Runs under lock_, so the master cannot be closed in the middle of a write. Bytes that cannot be
// written, because there is no master or the buffer is full, are counted as dropped instead of
// waited for.
void PtyTransport::send(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    if (masterFd_ < 0) {
        module_.noteDropped(count);
        return;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(masterFd_, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // full: the host is not reading
        done += static_cast<size_t>(n);
    }
    if (done < count)
        module_.noteDropped(count - done);
}

// A missing master gives -1 in the second poll entry, which poll ignores, so only wake ends the
// wait. The duplicate is closed at the end of every pass.
void PtyTransport::run() {
    uint8_t buffer[4096];
    while (!stop_) {
        // Hold the lock across the read so that hangUp cannot close the descriptor under it;
        // poll outside, on a duplicate that stays valid whatever hangUp does.
        int watched;
        {
            std::lock_guard<std::mutex> hold(lock_);
            watched = masterFd_ >= 0 ? dup(masterFd_) : -1;
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watched, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        // Up to 4096 bytes are read per pass. A read of 0 or an error is ignored, and the next
        // pass polls again.
        if (ready > 0 && watched >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t n = read(watched, buffer, sizeof buffer);
            if (n > 0)
                module_.receive(buffer, static_cast<size_t>(n));
        }
        if (watched >= 0)
            close(watched);
    }
}

} // namespace vmod
