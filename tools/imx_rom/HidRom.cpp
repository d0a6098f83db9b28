/*
 * Emulates a USB HID device inside a umockdev testbed and carries report traffic between a host
 * program and the `rom_` object. The constructor registers a USB device, its HID interface and a
 * hidraw node, and attaches an ioctl handler that returns the fixed report descriptor and the
 * device ids. One I/O thread then reads the host's bytes from the node's master end, cuts them
 * into reports (id 1 is a command, id 2 is data), and passes them to `rom_`. The answers are
 * queued as reports 3 and 4 and written back one at a time. Other threads only set `stop_` or
 * `vanishRequested_` and then call `wake()`; the device is only removed on the I/O thread, when a
 * vanish is requested or after a jump.
 */
#include "HidRom.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace imxrom {

namespace {

// A Payload answer is cut into chunks of this size, each sent as report 4 of 65 bytes. For
// example, 100 bytes become two reports, and the second holds 36 bytes followed by 28 zero bytes.
constexpr size_t kReportPayload = 64; // input report 4
// This is the most data bytes that one report 2 takes from the host's stream.
constexpr size_t kDataReport = 1024;  // output report 2
// After a Jump answer, the thread waits this long at most for the host to read the queued reports
// before it leaves anyway.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

// Vendor-defined page; reports 1 (16 bytes out), 2 (1024 bytes out), 3 (4 bytes in) and
// 4 (64 bytes in), as the ROM declares them.
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                               // collection
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, // report 1
    0x08, 0x95, 0x10, 0x91, 0x02,                                           //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, // report 2
    0x08, 0x96, 0x00, 0x04, 0x91, 0x02,                                     //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, // report 3
    0x08, 0x95, 0x04, 0x81, 0x02,                                           //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, // report 4
    0x08, 0x95, 0x40, 0x81, 0x02,                                           //
    0xC0};

// A heap copy is given to onIoctl as the signal's user data. The closure's destroy notify deletes
// it when the handler is disconnected.
struct Identity {
    uint16_t vendorId;
    uint16_t productId;
};

// Writes lowercase hex with no separators, so {0x06, 0xFF} becomes "06ff". This is the form the
// record's `H:` lines take.
std::string hex(const uint8_t* bytes, size_t count) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < count; i++) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// Device and configuration descriptors (one HID interface with an interrupt IN endpoint), so
// that a USB library enumerating the same bus sees an ordinary HID device.
std::vector<uint8_t> usbDescriptors(const HidOptions& o) {
    // USB descriptors hold 16-bit fields as little-endian byte pairs, low byte first.
    const uint8_t rdLow = sizeof kReportDescriptor & 0xFF, rdHigh = sizeof kReportDescriptor >> 8;
    const uint8_t vidLow = o.vendorId & 0xFF, vidHigh = o.vendorId >> 8;
    const uint8_t pidLow = o.productId & 0xFF, pidHigh = o.productId >> 8;
    std::vector<uint8_t> d;
    auto row = [&d](std::initializer_list<uint8_t> bytes) { d.insert(d.end(), bytes); };
    row({18, 1, 0x00, 0x02, 0, 0, 0, 64});                 // device: USB 2.0, class per interface
    row({vidLow, vidHigh, pidLow, pidHigh, 0x01, 0x00});   // vendor, product, bcdDevice
    row({1, 2, 0, 1});                                     // strings, one configuration
    // The total length of 34 is the sum of the four descriptors that follow: configuration 9,
    // interface 9, HID 9 and endpoint 7.
    row({9, 2, 34, 0, 1, 1, 0, 0xC0, 50});                 // configuration
    row({9, 4, 0, 0, 1, 3, 0, 0, 0});                      // interface 0: HID
    row({9, 0x21, 0x10, 0x01, 0, 1, 0x22, rdLow, rdHigh}); // HID descriptor
    row({7, 5, 0x81, 3, 64, 0, 1});                        // interrupt IN
    return d;
}

// Answers the size query, the descriptor query and the raw-info query from the static tables. A
// pointer argument that cannot be resolved completes with -1 and EFAULT. Any other request gets
// ENOTTY. Every path completes the client and returns TRUE.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    const Identity* id = static_cast<const Identity*>(data);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
        if (d != nullptr) {
            int size = sizeof kReportDescriptor;
            memcpy(d->data, &size, sizeof size);
            g_object_unref(d);
        }
        umockdev_ioctl_client_complete(client, d ? 0 : -1, d ? 0 : EFAULT);
        return TRUE;
    }
    if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
        if (d != nullptr) {
            auto* r = reinterpret_cast<hidraw_report_descriptor*>(d->data);
            r->size = sizeof kReportDescriptor;
            memcpy(r->value, kReportDescriptor, sizeof kReportDescriptor);
            g_object_unref(d);
        }
        umockdev_ioctl_client_complete(client, d ? 0 : -1, d ? 0 : EFAULT);
        return TRUE;
    }
    if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
        if (d != nullptr) {
            // Vendor and product are cast because `hidraw_devinfo` declares those fields as signed
            // 16-bit.
            hidraw_devinfo info{3, static_cast<__s16>(id->vendorId),
                                static_cast<__s16>(id->productId)}; // BUS_USB
            memcpy(d->data, &info, sizeof info);
            g_object_unref(d);
        }
        umockdev_ioctl_client_complete(client, d ? 0 : -1, d ? 0 : EFAULT);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

} // namespace

// All paths come from `busPort`. With `busPort` 3, the USB device is `.../usb1/1-3`, its interface
// is `.../1-3:1.0`, and the HID device name ends in `.0003`.
HidRom::HidRom(UMockdevTestbed* testbed, Options options, HidOptions hid)
    : rom_(std::move(options)), hid_(std::move(hid)), testbed_(testbed) {
    char usb[128], hidDevice[64];
    snprintf(usb, sizeof usb, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%u", hid_.busPort);
    snprintf(hidDevice, sizeof hidDevice, "0003:%04X:%04X.%04X", hid_.vendorId, hid_.productId,
             hid_.busPort);
    usbPath_ = usb;
    nodePath_ = "/dev/" + hid_.hidraw;
    std::string iface = usbPath_ + "/1-" + std::to_string(hid_.busPort) + ":1.0";
    std::string hidPath = iface + "/" + hidDevice;
    std::vector<uint8_t> descriptors = usbDescriptors(hid_);

    // The handler must be in place before the node appears.
    handler_ = umockdev_ioctl_base_new();
    // The Identity copy is freed by the lambda when `signalId_` is disconnected, whether that
    // happens in `fail` or in the destructor.
    signalId_ = g_signal_connect_data(
        handler_, "handle-ioctl", G_CALLBACK(onIoctl), new Identity{hid_.vendorId, hid_.productId},
        [](gpointer p, GClosure*) { delete static_cast<Identity*>(p); }, G_CONNECT_AFTER);
    GError* error = nullptr;
    // Disconnects and drops the handler, then throws with the GError's message. Each caller first
    // undoes its own testbed steps, because those differ by stage.
    auto fail = [&](const char* what) {
        std::string why = std::string(what) + ": " + (error ? error->message : "unknown");
        g_clear_error(&error);
        g_signal_handler_disconnect(handler_, signalId_);
        g_object_unref(handler_);
        throw std::runtime_error(why);
    };
    if (!umockdev_testbed_attach_ioctl(testbed_, nodePath_.c_str(), handler_, &error))
        fail("attach_ioctl");

    char vidpid[32];
    snprintf(vidpid, sizeof vidpid, "%04x", hid_.vendorId);
    // The record uses umockdev's text format. `substr(4)` drops the leading "/sys" from each path,
    // and blank lines separate the four devices: USB device, interface, HID device and hidraw
    // node.
    std::string record =
        "P: " + usbPath_.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
        "E: BUSNUM=001\nE: DEVNUM=" + std::to_string(hid_.busPort) +
        "\nA: busnum=1\nA: devnum=" + std::to_string(hid_.busPort) + "\nA: idVendor=" + vidpid;
    snprintf(vidpid, sizeof vidpid, "%04x", hid_.productId);
    record += std::string("\nA: idProduct=") + vidpid +
              "\nA: manufacturer=NXP SemiConductor Inc\nA: product=SE Blank RT Family\n"
              "A: serial=\nA: speed=12\nA: bConfigurationValue=1\nH: descriptors=" +
              hex(descriptors.data(), descriptors.size()) + "\n\n";
    record += "P: " + iface.substr(4) +
              "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n"
              "A: bInterfaceClass=03\n\n";
    char hidId[64];
    snprintf(hidId, sizeof hidId, "0003:0000%04X:0000%04X", hid_.vendorId, hid_.productId);
    record += "P: " + hidPath.substr(4) + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hidId +
              "\nE: HID_NAME=NXP SemiConductor Inc SE Blank RT Family\nE: HID_UNIQ=\n"
              "H: report_descriptor=" +
              hex(kReportDescriptor, sizeof kReportDescriptor) + "\n\n";
    record += "P: " + hidPath.substr(4) + "/hidraw/" + hid_.hidraw + "\nN: " + hid_.hidraw +
              "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + nodePath_ + "\nL: device=../../../" +
              hidDevice + "\n";
    // The handler is detached here because `fail` only releases the handler object itself.
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        umockdev_testbed_detach_ioctl(testbed_, nodePath_.c_str(), nullptr);
        fail("add_from_string");
    }

    // The testbed owns the master end, which this object reads and writes. The slave is opened
    // through the testbed root only so that `hostHasUnread` can count what the host has not yet
    // read.
    masterFd_ = umockdev_testbed_get_dev_fd(testbed_, nodePath_.c_str());
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string node = std::string(root ? root : "") + nodePath_;
    g_free(root);
    slaveFd_ = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // `masterFd_` is left open because the testbed closes it.
    if (masterFd_ < 0 || slaveFd_ < 0 || wakeFd_ < 0) {
        for (int fd : {slaveFd_, wakeFd_})
            if (fd >= 0)
                close(fd);
        umockdev_testbed_remove_device(testbed_, usbPath_.c_str());
        umockdev_testbed_detach_ioctl(testbed_, nodePath_.c_str(), nullptr);
        fail("hidraw node");
    }
    // Raw, or the line discipline would echo the host's reports back and translate bytes.
    termios t;
    tcgetattr(masterFd_, &t);
    cfmakeraw(&t);
    tcsetattr(masterFd_, TCSANOW, &t);
    // Non-blocking, so `flush` gets an error when the node is full instead of stalling the thread.
    fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
    // The thread starts last, once every descriptor it uses exists.
    thread_ = std::thread([this] { run(); });
}

// The thread is stopped and joined before any descriptor is closed. If `leave` already ran, the
// slave is closed and the device removed, so only the handler and the eventfd remain to release.
HidRom::~HidRom() {
    stop_ = true;
    wake();
    thread_.join();
    if (!gone_) {
        close(slaveFd_);
        umockdev_testbed_remove_device(testbed_, usbPath_.c_str());
    }
    umockdev_testbed_detach_ioctl(testbed_, nodePath_.c_str(), nullptr);
    g_signal_handler_disconnect(handler_, signalId_);
    g_object_unref(handler_);
    close(wakeFd_);
}

// Safe to call from another thread because it only sets the flag. The removal itself happens on
// the I/O thread's next turn of `run`.
void HidRom::vanish() {
    vanishRequested_ = true;
    wake();
}

// Adds one to the eventfd counter, which makes the thread's `poll` return. `run` reads the counter
// back to zero.
void HidRom::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// ---- I/O thread ---------------------------------------------------------------------------

bool HidRom::hostHasUnread() const {
    // poll on the slave pushes what the master wrote into the line discipline first, so the
    // count that follows is what the host has not read yet.
    pollfd p{slaveFd_, POLLIN, 0};
    (void)poll(&p, 1, 0);
    int unread = 0;
    // If the ioctl fails, this reports nothing unread, so `flush` goes ahead and writes.
    return ioctl(slaveFd_, FIONREAD, &unread) == 0 && unread > 0;
}

// Writes the next report only when the host has read everything before it. This keeps each report
// apart on the byte stream. A write error other than EINTR leaves the report at the front of the
// queue.
void HidRom::flush() {
    while (!tx_.empty() && !gone_ && !hostHasUnread()) {
        const std::vector<uint8_t>& report = tx_.front();
        ssize_t n = write(masterFd_, report.data(), report.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return; // full: try again on the next turn
        tx_.pop_front();
    }
}

// Only the first call acts. It drops the queued reports, announces the removal, closes the slave
// and removes the device, then sets `gone_` so that `run` stops polling the master.
void HidRom::leave() {
    if (gone_)
        return;
    tx_.clear();
    umockdev_testbed_uevent(testbed_, usbPath_.c_str(), "remove");
    // The master belongs to the testbed, which closes it at its end: put /dev/null in its
    // place, which hangs the host's node up as an unplugged device would.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, masterFd_);
        close(devnull);
    }
    close(slaveFd_);
    slaveFd_ = -1;
    umockdev_testbed_remove_device(testbed_, usbPath_.c_str());
    gone_ = true;
}

// Turns answers into queued reports, in order. Vanish and Jump end the list, and any answers after
// them are ignored. Both return before `flush`; Vanish has already cleared the queue, and after
// Jump the `run` loop flushes what is queued.
void HidRom::perform(const Answers& answers) {
    for (const Answer& a : answers) {
        switch (a.kind) {
        case Answer::Security: {
            std::vector<uint8_t> report{3};
            report.insert(report.end(), a.bytes.begin(), a.bytes.end());
            tx_.push_back(std::move(report));
            break;
        }
        case Answer::Payload:
            for (size_t at = 0; at < a.bytes.size(); at += kReportPayload) {
                std::vector<uint8_t> report(1 + kReportPayload, 0);
                report[0] = 4;
                // The last chunk may be shorter; the rest of its report keeps the zeros it was
                // created with.
                size_t n = std::min(kReportPayload, a.bytes.size() - at);
                std::copy_n(a.bytes.begin() + static_cast<ptrdiff_t>(at), n, report.begin() + 1);
                tx_.push_back(std::move(report));
            }
            break;
        case Answer::Echo:
            break; // a UART affair
        case Answer::Vanish:
            leave();
            return;
        case Answer::Jump:
            jumpPending_ = true;
            jumpAddress_ = a.address;
            jumpDeadline_ = std::chrono::steady_clock::now() + kDrainLimit;
            return;
        }
    }
    flush();
}

// Input that arrives while the ROM is silent or a jump is pending is dropped, not buffered. A
// report whose body is not all here yet stops the loop and stays in `rx_`. For example, with 1500
// data bytes expected and only 600 present after id 2, it waits for more.
void HidRom::feed(const uint8_t* bytes, size_t count) {
    if (rom_.silent() || jumpPending_)
        return;
    rx_.insert(rx_.end(), bytes, bytes + count);
    size_t used = 0;
    while (used < rx_.size() && !gone_ && !jumpPending_) {
        uint8_t id = rx_[used];
        const uint8_t* body = rx_.data() + used + 1;
        size_t left = rx_.size() - used - 1;
        if (id == 1) {
            if (left < kCommandSize)
                break;
            Answers a = rom_.command(body);
            used += 1 + kCommandSize;
            perform(a);
        } else if (id == 2) {
            size_t expected = rom_.dataExpected();
            if (expected == 0) {
                // Data nobody asked for; on a byte stream its length is unknown: drop what is
                // here of it.
                size_t n = std::min(left, kDataReport);
                // The stray count includes the id byte, so `1 + n` bytes are reported.
                rom_.noteStray(1 + n);
                used += 1 + n;
                continue;
            }
            size_t n = std::min(expected, kDataReport);
            if (left < n)
                break;
            Answers a = rom_.data(body, n);
            used += 1 + n;
            perform(a);
        } else {
            // An unknown id is counted and skipped one byte at a time, so parsing resynchronises
            // on the next 1 or 2.
            rom_.noteStray(1);
            used++;
        }
    }
    // Only the bytes consumed are erased; an incomplete report at the end stays for the next call.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(std::min(used, rx_.size())));
    // Once the device is gone or a jump is pending, the leftover input has no report left to join,
    // so it is cleared.
    if (gone_ || jumpPending_)
        rx_.clear();
}

// Each turn runs the same steps in order: handle a vanish request, flush, finish a pending jump,
// then wait. A jump finishes when the queue is empty and the host has read everything, or when the
// deadline passes. It then leaves before calling `rom_.jumped`.
void HidRom::run() {
    uint8_t buffer[4096];
    while (!stop_) {
        if (vanishRequested_.exchange(false))
            leave();
        if (!gone_)
            flush();
        if (jumpPending_ && !gone_ &&
            ((tx_.empty() && !hostHasUnread()) ||
             std::chrono::steady_clock::now() >= jumpDeadline_)) {
            jumpPending_ = false;
            leave();
            rom_.jumped(jumpAddress_);
        }
        // While reports wait or a jump is pending, the poll times out after 1 ms so that the flush
        // and the deadline are retried. Otherwise it blocks until `wake` is called or the host
        // writes.
        bool busy = !gone_ && (!tx_.empty() || jumpPending_);
        // After `leave`, the master is given as -1, which `poll` skips.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {gone_ ? -1 : masterFd_, POLLIN, 0}};
        int ready = poll(fds, 2, busy ? 1 : -1);
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            (void)!read(wakeFd_, &n, sizeof n);
        }
        if (!gone_ && (fds[1].revents & POLLIN)) {
            ssize_t n = read(masterFd_, buffer, sizeof buffer);
            if (n > 0)
                feed(buffer, static_cast<size_t>(n));
        }
    }
}

} // namespace imxrom
