/*
 * Simulates the ROM's UART on a pseudo-terminal. The constructor opens a master/slave pair, puts
 * the slave in raw mode, optionally links it at a path, and then starts an I/O thread running
 * run(). That thread waits on the master and on an eventfd. Bytes from the host go to feed(),
 * which splits them into write-file data, association words or fixed-size commands for the Rom.
 * perform() then writes the Rom's answers back or hangs up. vanish() and the destructor only set
 * atomics and signal the eventfd, so closing the port happens on the I/O thread or after it has
 * been joined.
 */
#include "SerialRom.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace imxrom {

namespace {

// A jump waits at most this long for the host to read its last answer before the port closes.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

} // namespace

SerialRom::SerialRom(const std::string& link, Options options)
    : rom_(std::move(options)), link_(link) {
    // If any step fails, the master is closed before throwing, so nothing leaks. name receives the
    // slave's path.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        if (master >= 0)
            close(master);
        throw std::runtime_error("no pseudo-terminal");
    }
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The eventfd exists only to wake the blocking poll in run(); it is non-blocking, so an unread
    // counter never stalls a write.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slave < 0 || wake < 0) {
        for (int fd : {master, slave, wake})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error("cannot open the pseudo-terminal");
    }
    termios t;
    tcgetattr(slave, &t);
    // Raw mode passes every byte unchanged, with no echo and no CR/LF translation, as the binary
    // protocol needs.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // A non-blocking master makes send() give up instead of hanging when the host stops reading.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!link_.empty()) {
        // symlink fails on an existing path, so any old link is removed first.
        unlink(link_.c_str());
        if (symlink(name, link_.c_str()) != 0) {
            close(master);
            close(slave);
            close(wake);
            throw std::runtime_error("cannot link " + link_);
        }
    }
    // The descriptors are stored only after every step has succeeded. The thread starts last, so
    // it sees a complete object.
    masterFd_ = master;
    slaveFd_ = slave;
    wakeFd_ = wake;
    slavePath_ = name;
    thread_ = std::thread([this] { run(); });
}

// stop_ and wake() make poll return. Joining before hangUp() means run() no longer touches the
// descriptors while they close. hangUp() does nothing if the port is already gone.
SerialRom::~SerialRom() {
    stop_ = true;
    wake();
    thread_.join();
    hangUp();
    close(wakeFd_);
}

std::string SerialRom::path() const { return link_.empty() ? slavePath_ : link_; }

void SerialRom::vanish() {
    vanishRequested_ = true;
    wake();
}

void SerialRom::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// ---- I/O thread ---------------------------------------------------------------------------

void SerialRom::hangUp() {
    // Returning here makes repeated hang-ups (jump, vanish, destructor) harmless.
    if (masterFd_ < 0)
        return;
    close(masterFd_);
    close(slaveFd_);
    masterFd_ = slaveFd_ = -1;
    if (!link_.empty())
        unlink(link_.c_str());
    gone_ = true;
}

bool SerialRom::hostHasUnread() const {
    // poll on the slave pushes what the master wrote into the line discipline first, so the
    // count that follows is what the host has not read yet.
    pollfd p{slaveFd_, POLLIN, 0};
    (void)poll(&p, 1, 0);
    int unread = 0;
    // FIONREAD on the slave counts the bytes queued for the host to read; a failing ioctl counts
    // as nothing unread.
    return ioctl(slaveFd_, FIONREAD, &unread) == 0 && unread > 0;
}

void SerialRom::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    // A hang-up from an earlier answer in the same batch stops the loop.
    while (done < bytes.size() && masterFd_ >= 0) {
        ssize_t n = write(masterFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // full: the host is not reading; what is left is lost as on a real line
        done += static_cast<size_t>(n);
    }
}

// Answers run in order. Vanish and Jump close the port, so any answers after them are dropped.
void SerialRom::perform(const Answers& answers) {
    for (const Answer& a : answers) {
        switch (a.kind) {
        case Answer::Security:
        case Answer::Payload:
        case Answer::Echo:
            send(a.bytes);
            break;
        case Answer::Vanish:
            hangUp();
            return;
        case Answer::Jump: {
            // Checking every 1 ms until the host has read or 500 ms have passed. The port is
            // closed before jumped(), so the jump hook already sees gone() true.
            auto until = std::chrono::steady_clock::now() + kDrainLimit;
            while (hostHasUnread() && std::chrono::steady_clock::now() < until)
                usleep(1000);
            hangUp();
            rom_.jumped(a.address);
            return;
        }
        }
    }
}

void SerialRom::feed(const uint8_t* bytes, size_t count) {
    // While silent, input is dropped, not buffered, so it is never answered later.
    if (rom_.silent())
        return;
    // rx_ keeps leftovers between reads, so a command split across two reads is completed by the
    // second.
    rx_.insert(rx_.end(), bytes, bytes + count);
    size_t used = 0;
    while (used < rx_.size() && masterFd_ >= 0) {
        const uint8_t* next = rx_.data() + used;
        size_t left = rx_.size() - used;
        // While the Rom expects write-file data, bytes go to it raw, even if they look like a
        // command. Example: expected 10 and 25 bytes left gives 10 to data(), and the other 15 are
        // parsed on the next pass.
        size_t expected = rom_.dataExpected();
        if (expected > 0) {
            size_t n = std::min(expected, left);
            Answers a = rom_.data(next, n);
            used += n;
            perform(a);
            continue;
        }
        // The association word is matched only outside a data phase and only at the start of the
        // unparsed bytes.
        if (left >= kAssociation.size() &&
            std::equal(kAssociation.begin(), kAssociation.end(), next)) {
            used += kAssociation.size();
            perform(rom_.association());
            continue;
        }
        // A partial command stays in rx_ until more bytes arrive.
        if (left < kCommandSize)
            break;
        Answers a = rom_.command(next);
        used += kCommandSize;
        perform(a);
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(std::min(used, rx_.size())));
    // Once the port is closed, leftover bytes can never be answered, so they are discarded.
    if (masterFd_ < 0)
        rx_.clear();
}

void SerialRom::run() {
    uint8_t buffer[4096];
    while (!stop_) {
        // A vanish request is carried out here, on the thread that owns the descriptors.
        if (vanishRequested_.exchange(false))
            hangUp();
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {masterFd_, POLLIN, 0}};
        // After a hang-up only the eventfd is polled. The infinite timeout means only wake() or
        // host input ends the wait.
        int ready = poll(fds, masterFd_ >= 0 ? 2 : 1, -1);
        if (ready < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        if (masterFd_ >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t n = read(masterFd_, buffer, sizeof buffer);
            if (n > 0)
                feed(buffer, static_cast<size_t>(n));
        }
    }
}

} // namespace imxrom
