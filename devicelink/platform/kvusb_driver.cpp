/*
 * Moves bytes between the host and a USB device of the family in one of two modes, fixed when the
 * record is made. In libusb mode the device is found by its serial-number string, its link
 * interface is claimed and bulk transfers are used. In kernel-driver mode a device node (prefix
 * plus serial) is opened and read and written with plain system calls. Each public call dispatches
 * on the mode, and the intended order is create, open, get and write, close, then destroy. The
 * reading and the writing thread share the atomic state and error count, and kvusb_wake, called
 * from another thread, ends reads that are waiting.
 */
#include "kvusb_driver.h"

#include "Korvel-C.h"
#include "aDebugging.h"
#include "unix_descriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <unistd.h>

// One open link. Made by kvusb_create_usb and freed by kvusb_destroy. Only the fields of its own
// mode are used.
struct kvusb_device {
    // kvusb_modeKernel or kvusb_modeLibusb. Every mode-specific call returns aErrMode for the
    // other one.
    int mode;
    // Copied with snprintf, so a longer serial is cut to 51 characters and always ends in NUL.
    char serial[52];
    int fd; // kernel-driver node; 0 when none
    // Non-null only from a successful sTakeIntoUse until the libusb close. kvusb_destroy uses it
    // to decide whether to close.
    libusb_device_handle* handle;
    // Written by the reading and the writing thread alike.
    std::atomic<uint32_t> state;
    // Consecutive aErrIO results on the libusb path. Any other result resets it, and so does a
    // successful open.
    std::atomic<uint8_t> errorCount;
    // Set by sFindEndpoints and zeroed again on close.
    uint8_t interfaceNumber;
    uint8_t writeEndpoint;
    uint8_t readEndpoint;
    // One bulk IN transfer, handed out byte by byte (reading thread only).
    uint8_t received[kvusb_READ_BUFFER];
    // Bytes of `received` not yet handed out, and the index of the next one. After a 10-byte
    // transfer they are 10 and 0, and after three reads they are 7 and 3.
    uint32_t waiting;
    uint32_t position;
    // The stream is about to close (kvusb_wake): reads end at once from then on. The libusb
    // path cancels the IN transfer under way (inTransfer, set by the reading thread while it
    // waits for it); the kernel-driver path raises `alarm` beside the node's poll.
    std::atomic<bool> woken;
    // Guards inTransfer between the reading thread and kvusb_wake.
    std::mutex inLock;
    libusb_transfer* inTransfer;
    // Made only in kernel mode. It is -1 in libusb mode.
    int alarm;
};

namespace {

// How long a kernel-mode read waits for the node before it reports aErrNotReady.
constexpr int kNodeWaitMs = 100;

// Matches the family's vendor ID and rejects product IDs that have bit 15 set. A device whose
// descriptor cannot be read does not match.
bool sIsKorvelDevice(libusb_device* dev) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS)
        return false;
    return desc.idVendor == kvusb_VENDOR_ID && (desc.idProduct & 0x8000) == 0;
}

// Endpoints of the link interface; a later matching endpoint replaces an earlier one.
int sFindEndpoints(kvusb_device* d) {
    libusb_device* dev = libusb_get_device(d->handle);
    libusb_device_descriptor desc;
    int rc = libusb_get_device_descriptor(dev, &desc);
    if (rc != LIBUSB_SUCCESS)
        return rc;
    libusb_config_descriptor* config = nullptr;
    // Only configuration 0 is examined.
    if (libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS || config == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    bool haveRead = false, haveWrite = false;
    for (uint8_t i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            // An interface counts when its class, subclass and protocol all match. interfaceNumber
            // keeps the last such alternate setting seen.
            if (alt.bInterfaceClass != kvusb_INTERFACE_CLASS ||
                alt.bInterfaceSubClass != kvusb_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != kvusb_INTERFACE_PROTOCOL)
                continue;
            d->interfaceNumber = alt.bInterfaceNumber;
            for (uint8_t e = 0; e < alt.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // Only endpoints whose transfer type has bit 1 set (bulk or interrupt) are taken.
                if ((ep.bmAttributes & 0x02) == 0)
                    continue;
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    d->readEndpoint = ep.bEndpointAddress;
                    haveRead = true;
                } else {
                    d->writeEndpoint = ep.bEndpointAddress;
                    haveWrite = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // Both directions must be found. A device with only one of them is refused as
    // LIBUSB_ERROR_NO_DEVICE.
    return haveRead && haveWrite ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

// What the device state allows a transfer: aErrNone only when ready.
aErr sStateResult(const kvusb_device* d, const char* direction) {
    uint32_t state = d->state.load();
    if (state == kvusb_stateReady)
        return aErrNone;
    if (state == kvusb_stateClosed)
        return aErrConnection;
    // A device that is made or opened but not yet claimed is reported as not ready, so a caller
    // may try again. Any other state, such as failed, becomes aErrIO.
    if (state == kvusb_stateCreated || state == kvusb_stateOpened)
        return aErrNotReady;
    aTRACE(aDEBUG_USB, "libusb %s error dev state: %d", direction, static_cast<int>(state));
    return aErrIO;
}

constexpr uint8_t kToleratedErrors = 4; // consecutive I/O errors absorbed before failing

// Applies the consecutive-error rule to a libusb-path result. A failed device stays failed: the
// count stops at the limit, so no number of further errors can wrap it back into the absorbed
// range.
aErr sHandleErrorTolerance(kvusb_device* d, aErr result) {
    // Any result other than aErrIO, success included, ends a run of errors.
    if (result != aErrIO) {
        d->errorCount.store(0);
        return result;
    }
    // A failed device fails at once, and the count is left as it is.
    if (d->state.load() == kvusb_stateFailed)
        return aErrIO;
    uint8_t before = d->errorCount.load();
    // compare_exchange_weak reloads `before` when it loses a race, so a reader and a writer
    // failing together each take their own slot, and the count never passes the limit.
    while (before < kToleratedErrors &&
           !d->errorCount.compare_exchange_weak(before, static_cast<uint8_t>(before + 1))) {
    }
    // The first four consecutive errors (counts 0 to 3 before the increment) are absorbed as
    // aErrNone. The fifth finds 4, marks the device failed and returns aErrIO.
    if (before < kToleratedErrors)
        return aErrNone;
    d->state.store(kvusb_stateFailed);
    return aErrIO;
}

} // namespace

const char* kvusb_node_prefix() {
    // An environment variable that is set but empty falls back to the default prefix.
    const char* prefix = getenv(kvusb_NODE_PREFIX_VARIABLE);
    return prefix != nullptr && prefix[0] != '\0' ? prefix : kvusb_DEFAULT_NODE_PREFIX;
}

aErr kvusb_node_path(uint32_t serialNumber, char* path, size_t size) {
    if (path == nullptr || size == 0)
        return aErrParam;
    // The serial is written as eight zero-padded upper-case hex digits. For example, 0x1A2B gives
    // the prefix followed by 00001A2B.
    int n = snprintf(path, size, "%s%08X", kvusb_node_prefix(), serialNumber);
    // A path that does not fit is left as an empty string, so it is never used cut short.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        path[0] = '\0';
        return aErrOverrun;
    }
    return aErrNone;
}

bool kvusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[4096];
    if (kvusb_node_path(serialNumber, path, sizeof path) != aErrNone)
        return false;
    // Only tests that the node exists, not that it can be opened. A path too long for the buffer
    // also yields false.
    return access(path, F_OK) == 0;
}

kvusb_device* kvusb_create_usb(int mode) {
    if (mode != kvusb_modeKernel && mode != kvusb_modeLibusb)
        return nullptr;
    // Value-initialized: fd 0, a null handle, waiting 0, woken false and no transfer.
    kvusb_device* d = new (std::nothrow) kvusb_device{};
    if (d == nullptr)
        return nullptr;
    d->mode = mode;
    d->state.store(kvusb_stateCreated);
    d->alarm = mode == kvusb_modeKernel ? unix_CreateAlarm() : -1;
    // libusb mode makes sure the shared libusb context exists before any open.
    if (mode == kvusb_modeLibusb)
        Korvel_libusb_init();
    return d;
}

void kvusb_wake(kvusb_device* device) {
    if (device == nullptr)
        return;
    // woken is set before the lock is taken. A reader that has not yet submitted therefore sees it
    // under the lock, and one that has submitted already has its transfer published here to be
    // cancelled.
    device->woken = true;
    unix_RaiseAlarm(device->alarm);
    std::lock_guard<std::mutex> hold(device->inLock);
    if (device->inTransfer != nullptr)
        (void)libusb_cancel_transfer(device->inTransfer);
}

aErr kvusb_destroy(kvusb_device** device) {
    if (device == nullptr || *device == nullptr)
        return aErrParam;
    // The caller's pointer is cleared before teardown, so it cannot be used again through this
    // handle.
    kvusb_device* d = *device;
    *device = nullptr;
    // Closes whichever side is open. The alarm is closed afterwards and the record is freed last.
    if (d->handle != nullptr)
        (void)kvusb_close_korvel_USBlib_device(d);
    if (d->fd > 0)
        (void)kvusb_close_korvel_kernel_device(d);
    unix_CloseAlarm(d->alarm);
    delete d;
    return aErrNone;
}

aErr kvusb_open_korvel_device(kvusb_device* device, const char* serial) {
    if (device == nullptr || serial == nullptr)
        return aErrParam;
    return device->mode == kvusb_modeLibusb ? kvusb_open_korvel_USBlib_device(device, serial)
                                            : kvusb_open_korvel_kernel_device(device, serial);
}

namespace {

// A handle on `dev` when it is a family device whose serial-number string is `serial`; null
// otherwise (the device is closed again).
libusb_device_handle* sOpenIfSerial(libusb_device* dev, const char* serial) {
    if (!sIsKorvelDevice(dev))
        return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(dev, &handle) != LIBUSB_SUCCESS)
        return nullptr;
    libusb_device_descriptor desc;
    unsigned char text[51] = {0};
    if (libusb_get_device_descriptor(dev, &desc) == LIBUSB_SUCCESS && desc.iSerialNumber != 0 &&
        libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, 50) > 0 &&
        strcmp(reinterpret_cast<const char*>(text), serial) == 0)
        return handle;
    libusb_close(handle);
    return nullptr;
}

// The result of claiming the link interface.
aErr sClaimResult(int rc) {
    // BUSY and NO_DEVICE both become aErrBusy, and ACCESS becomes aErrPermission.
    switch (rc) {
    case LIBUSB_SUCCESS:
        return aErrNone;
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

// Takes the opened device into use: its endpoints, then the claimed link interface. On failure
// the handle is closed and the device is left closed.
aErr sTakeIntoUse(kvusb_device* d, libusb_device_handle* handle, const char* serial) {
    snprintf(d->serial, sizeof d->serial, "%s", serial);
    d->handle = handle;
    // The device reads as opened, not ready, until the interface is claimed.
    d->state.store(kvusb_stateOpened);
    aErr result = aErrConfiguration;
    // aErrConfiguration is kept when the endpoints cannot be found, and the claim is then never
    // tried.
    if (sFindEndpoints(d) == LIBUSB_SUCCESS)
        result = sClaimResult(libusb_claim_interface(handle, d->interfaceNumber));
    if (result == aErrNone) {
        d->state.store(kvusb_stateReady);
        d->errorCount.store(0);
        // Bytes left over from an earlier session are dropped here.
        d->waiting = d->position = 0;
        return aErrNone;
    }
    d->state.store(kvusb_stateClosed);
    libusb_close(handle);
    d->handle = nullptr;
    return result;
}

} // namespace

aErr kvusb_open_korvel_USBlib_device(kvusb_device* d, const char* serial) {
    if (d == nullptr || serial == nullptr)
        return aErrParam;
    if (d->mode != kvusb_modeLibusb)
        return aErrMode;
    libusb_context* ctx = Korvel_libusb_context();
    if (d->state.load() == kvusb_stateNone || ctx == nullptr)
        return aErrResource;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    aErr result = aErrNotFound;
    // The first device whose serial matches is taken, and the scan stops even if taking it into
    // use fails. A negative count skips the loop, which leaves aErrNotFound.
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_handle* handle = sOpenIfSerial(list[i], serial);
        if (handle != nullptr) {
            result = sTakeIntoUse(d, handle, serial);
            break;
        }
    }
    // Freeing the list with unref set leaves an opened device held by its own handle.
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    return result;
}

aErr kvusb_open_korvel_kernel_device(kvusb_device* d, const char* serial) {
    if (d == nullptr || serial == nullptr)
        return aErrParam;
    if (d->mode != kvusb_modeKernel)
        return aErrMode;
    snprintf(d->serial, sizeof d->serial, "%s", serial);
    char path[4096];
    // Here the serial text is used as given, not the hex form that kvusb_node_path builds.
    int n = snprintf(path, sizeof path, "%s%s", kvusb_node_prefix(), serial);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return aErrIO;
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? aErrBusy : aErrIO;
    // 0 means "no node" in the record.
    fd = unix_KeepOffZero(fd);
    if (fd < 0)
        return aErrIO;
    d->fd = fd;
    return aErrNone;
}

aErr kvusb_get_from_device(kvusb_device* device, uint8_t* byte) {
    if (device == nullptr || byte == nullptr)
        return aErrParam;
    return device->mode == kvusb_modeLibusb ? kvusb_get_from_USBlib_device(device, byte)
                                            : kvusb_get_from_kernel_device(device, byte);
}

namespace {

void LIBUSB_CALL sInDone(libusb_transfer* transfer) {
    // The release store pairs with the acquire load in sBulkIn's loop, and
    // libusb_handle_events_completed watches the same int.
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

int sTransferResult(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
    // Mapping a cancel to a time-out makes a woken read end as aErrNotReady, not as an I/O error.
    case LIBUSB_TRANSFER_CANCELLED: // a wake: the stream closes
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// The bulk IN transfer of a read, as libusb_bulk_transfer makes it (submitted, then events
// handled until it completes or times out), except that a wake cancels it at once. A transfer
// that a wake cancelled reads as a time-out.
int sBulkIn(kvusb_device* d, int* transferred) {
    *transferred = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    // Lives in this frame while libusb holds a pointer to it. The loop below does not return until
    // the callback has set it.
    int completed = 0;
    // Fills the whole read buffer. One transfer is handed out byte by byte afterwards.
    libusb_fill_bulk_transfer(t, d->handle, d->readEndpoint, d->received, kvusb_READ_BUFFER,
                              sInDone, &completed, kvusb_READ_TIMEOUT_MS);
    {
        std::lock_guard<std::mutex> hold(d->inLock);
        // woken is tested under inLock, so kvusb_wake cannot run between the test and publishing
        // the transfer. A woken device submits nothing and reads as a time-out.
        const int rc = d->woken ? LIBUSB_ERROR_TIMEOUT : libusb_submit_transfer(t);
        if (rc != LIBUSB_SUCCESS) {
            libusb_free_transfer(t);
            return rc;
        }
        d->inTransfer = t;
    }
    // As libusb_bulk_transfer waits: events handled until the transfer is done, and a failure
    // of the event handling cancels it and goes on waiting for it.
    libusb_context* context = Korvel_libusb_context();
    while (!__atomic_load_n(&completed, __ATOMIC_ACQUIRE)) {
        const int rc = libusb_handle_events_completed(context, &completed);
        // An interrupted wait simply loops. Other event failures cancel the transfer but keep
        // waiting, because the transfer cannot be freed before libusb calls back.
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED)
            (void)libusb_cancel_transfer(t);
    }
    {
        std::lock_guard<std::mutex> hold(d->inLock);
        // The transfer is removed from view under the lock before it is freed, so kvusb_wake can
        // only cancel a live transfer.
        d->inTransfer = nullptr;
    }
    *transferred = t->actual_length;
    const int result = sTransferResult(t->status);
    libusb_free_transfer(t);
    return result;
}

} // namespace

aErr kvusb_get_from_USBlib_device(kvusb_device* d, uint8_t* byte) {
    if (d == nullptr || byte == nullptr)
        return aErrParam;
    if (d->mode != kvusb_modeLibusb)
        return aErrMode;
    aErr result = aErrNone;
    // A new transfer is made only when the buffer is empty. Buffered bytes are handed out without
    // checking the state.
    if (d->waiting == 0) {
        result = sStateResult(d, "READ");
        if (result == aErrNone) {
            int transferred = 0;
            int rc = sBulkIn(d, &transferred);
            if (transferred < 0)
                transferred = 0;
            // A time-out that still brought bytes is treated as data.
            if (rc == LIBUSB_SUCCESS || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
                d->waiting = static_cast<uint32_t>(transferred);
                d->position = 0;
                if (transferred == 0)
                    result = aErrNotReady; // a zero-length packet carries nothing
            } else if (rc == LIBUSB_ERROR_PIPE) {
                (void)libusb_clear_halt(d->handle, d->readEndpoint);
                result = aErrNotReady;
            } else if (rc == LIBUSB_ERROR_TIMEOUT) {
                result = aErrNotReady;
            } else {
                aTRACE(aDEBUG_USB, "libusb READ error bulk transfer: %d", rc);
                result = aErrIO;
            }
        }
    }
    // With 3 bytes buffered, three calls return them without USB traffic, and the fourth starts a
    // new transfer.
    if (result == aErrNone && d->waiting > 0) {
        *byte = d->received[d->position++];
        d->waiting--;
    }
    // Every result passes through the tolerance rule, so a delivered byte also resets the error
    // count.
    aErr tolerated = sHandleErrorTolerance(d, result);
    // An absorbed error delivered no byte: say so rather than report a stale byte as read.
    if (result == aErrIO && tolerated == aErrNone)
        return aErrNotReady;
    return tolerated;
}

aErr kvusb_get_from_kernel_device(kvusb_device* d, uint8_t* byte) {
    if (d == nullptr || byte == nullptr)
        return aErrParam;
    // fd 0 means no node is open.
    if (d->mode != kvusb_modeKernel || d->fd <= 0)
        return aErrMode;
    // Wait for a byte (up to ~100 ms) so an idle reader sleeps; a node that cannot be polled
    // reports itself readable and the read decides as before.
    short revents = 0;
    // Results 0 and -2 end the call with aErrNotReady without reading.
    int ready = unix_PollReadable(d->fd, d->alarm, kNodeWaitMs, &revents);
    if (ready == 0 || ready == -2)
        return aErrNotReady;
    ssize_t n = read(d->fd, byte, 1);
    if (n == 1)
        return aErrNone;
    // A node that hung up polls readable and reads nothing, at once and forever.
    if (ready > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) && n <= 0)
        return aErrIO;
    // A plain empty read without a hang-up only means nothing yet.
    if (n == 0)
        return aErrNotReady;
    // These errno values are treated as temporary. Any other failure is aErrIO, and the kernel
    // path has no error tolerance.
    if (errno == EFAULT || errno == EAGAIN || errno == EINTR)
        return aErrNotReady;
    return aErrIO;
}

aErr kvusb_write_to_device(kvusb_device* device, const uint8_t* bytes, size_t count) {
    // A null buffer is accepted when there is nothing to send.
    if (device == nullptr || (bytes == nullptr && count > 0))
        return aErrParam;
    return device->mode == kvusb_modeLibusb ? kvusb_write_to_USBlib_device(device, bytes, count)
                                            : kvusb_write_to_kernel_device(device, bytes, count);
}

aErr kvusb_write_to_USBlib_device(kvusb_device* d, const uint8_t* bytes, size_t count) {
    if (d == nullptr || (bytes == nullptr && count > 0))
        return aErrParam;
    if (d->mode != kvusb_modeLibusb)
        return aErrMode;
    aErr result = sStateResult(d, "WRITE");
    if (result == aErrNone) {
        size_t sent = 0;
        // Each pass tries one chunk and advances only on full success. For example, 2.5 chunks
        // need three successful passes out of kvusb_WRITE_PASSES.
        for (uint32_t pass = 0; pass < kvusb_WRITE_PASSES && sent < count; pass++) {
            size_t chunk = count - sent < kvusb_WRITE_CHUNK ? count - sent : kvusb_WRITE_CHUNK;
            // Each chunk is copied into a zeroed stack buffer, because libusb_bulk_transfer takes
            // a non-const pointer.
            uint8_t buffer[kvusb_WRITE_CHUNK] = {0};
            memcpy(buffer, bytes + sent, chunk);
            int transferred = 0;
            int rc =
                libusb_bulk_transfer(d->handle, d->writeEndpoint, buffer, static_cast<int>(chunk),
                                     &transferred, kvusb_WRITE_TIMEOUT_MS);
            if (rc == LIBUSB_SUCCESS && static_cast<size_t>(transferred) == chunk) {
                sent += chunk;
            } else if (rc == LIBUSB_ERROR_PIPE) {
                // A cleared halt advances nothing, so the next pass resends the same chunk and
                // uses up a pass.
                int cleared = libusb_clear_halt(d->handle, d->writeEndpoint);
                if (cleared != LIBUSB_SUCCESS) {
                    aTRACE(aDEBUG_USB, "libusb WRITE error clearing halt: %d", cleared);
                    result = aErrIO;
                }
            } else {
                // After a short or failed transfer the unsent rest of the chunk is sent once more.
                // If that works, the whole chunk counts as sent.
                size_t done = transferred > 0 ? static_cast<size_t>(transferred) : 0;
                if (done > chunk)
                    done = chunk;
                int rest = 0;
                int again = libusb_bulk_transfer(d->handle, d->writeEndpoint, buffer + done,
                                                 static_cast<int>(chunk - done), &rest,
                                                 kvusb_WRITE_TIMEOUT_MS);
                if (again == LIBUSB_SUCCESS && static_cast<size_t>(rest) == chunk - done) {
                    sent += chunk;
                } else {
                    aTRACE(aDEBUG_USB, "libusb WRITE error bulk transfer: %d", again);
                    result = aErrIO;
                }
            }
        }
        // Passes ran out with data unsent but no I/O error, which gives aErrWrite. That result
        // also resets the error count.
        if (sent < count && result != aErrIO)
            result = aErrWrite;
    }
    return sHandleErrorTolerance(d, result);
}

aErr kvusb_write_to_kernel_device(kvusb_device* d, const uint8_t* bytes, size_t count) {
    if (d == nullptr || (bytes == nullptr && count > 0))
        return aErrParam;
    if (d->mode != kvusb_modeKernel || d->fd <= 0)
        return aErrMode;
    size_t written = 0;
    // Up to 1000 write calls, each EINTR included. A node that keeps accepting 0 bytes ends with
    // aErrIO once the calls run out.
    for (int call = 0; call < 1000 && written < count; call++) {
        ssize_t n = write(d->fd, bytes + written, count - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return aErrIO;
        }
        written += static_cast<size_t>(n);
    }
    return written == count ? aErrNone : aErrIO;
}

aErr kvusb_close_korvel_device(kvusb_device* device) {
    if (device == nullptr)
        return aErrParam;
    return device->mode == kvusb_modeLibusb ? kvusb_close_korvel_USBlib_device(device)
                                            : kvusb_close_korvel_kernel_device(device);
}

aErr kvusb_close_korvel_USBlib_device(kvusb_device* d) {
    if (d == nullptr)
        return aErrParam;
    // A second close finds no handle and returns aErrMode.
    if (d->mode != kvusb_modeLibusb || d->handle == nullptr)
        return aErrMode;
    (void)libusb_release_interface(d->handle, d->interfaceNumber);
    libusb_close(d->handle);
    d->handle = nullptr;
    d->state.store(kvusb_stateClosed);
    d->interfaceNumber = d->writeEndpoint = d->readEndpoint = 0;
    return aErrNone;
}

aErr kvusb_close_korvel_kernel_device(kvusb_device* d) {
    if (d == nullptr)
        return aErrParam;
    if (d->mode != kvusb_modeKernel)
        return aErrMode;
    // Closing with no node open succeeds and does nothing.
    if (d->fd <= 0)
        return aErrNone;
    if (close(d->fd) != 0) {
        d->fd = 0; // the descriptor is gone either way on Linux
        // The state is not set to closed on this path.
        return aErrCancel;
    }
    d->fd = 0;
    d->state.store(kvusb_stateClosed);
    return aErrNone;
}

uint32_t kvusb_get_state(const kvusb_device* device) {
    // A null record reads as kvusb_stateNone.
    return device != nullptr ? device->state.load() : static_cast<uint32_t>(kvusb_stateNone);
}

bool is_korvel_device(libusb_device* device) {
    // A null-checked public form of the vendor and product test.
    return device != nullptr && sIsKorvelDevice(device);
}
