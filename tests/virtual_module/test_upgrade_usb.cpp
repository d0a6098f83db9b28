// Restarts of the virtual module's upgrade loader on the emulated USB bus, seen through libusb
// itself (not the device-link library): transfers fail while the module is away, and it comes
// back answering under the serial-number string of the serial number it reports then.
#include "TestMain.h"
#include "Network.h"
#include "Upgrade.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// Every frame that `send` builds starts with this byte; `next` skips a frame's first byte without
// checking it.
constexpr uint8_t kAddress = 4;
// The test looks the module up by "1234ABCD", which is this value written as eight hex digits.
constexpr uint32_t kSerial = 0x1234ABCD;
constexpr int kWaitMs = 5000; // only bounds a test that fails

// The host's end over libusb bulk transfers, with its own framing.
class UsbHost {
  public:
    UsbHost() { libusb_init(&context_); }
    // Handles belong to the context, so they are closed before the context is exited.
    ~UsbHost() {
        close();
        libusb_exit(context_);
    }

    // Opens and claims the module whose serial-number string is `serial`; false when none
    // answers (the module may be away).
    bool open(const std::string& serial) {
        close();
        libusb_device** list = nullptr;
        // A negative count leaves the loop unrun and `list` null, which is why the free below is
        // guarded.
        ssize_t n = libusb_get_device_list(context_, &list);
        // The loop stops at the first device that matches and is claimed.
        for (ssize_t i = 0; i < n && handle_ == nullptr; i++) {
            libusb_device_descriptor d;
            libusb_device_handle* h = nullptr;
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != 0x1209 ||
                libusb_open(list[i], &h) != 0)
                continue;
            // Zero-filled, so a shorter string reads as terminated in the comparison.
            unsigned char text[32] = {0};
            int got = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
            // A match that cannot be claimed is closed, and the search goes on.
            if (got > 0 && serial == reinterpret_cast<char*>(text) &&
                libusb_claim_interface(h, 0) == 0) {
                handle_ = h;
            } else {
                libusb_close(h);
            }
        }
        if (list)
            libusb_free_device_list(list, 1);
        return handle_ != nullptr;
    }
    bool openWhenThere(const std::string& serial) {
        // Tries 250 times, 20 ms apart, for about five seconds plus the time each `open` takes.
        for (int i = 0; i < kWaitMs / 20; i++) {
            if (open(serial))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void close() {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        handle_ = nullptr;
        // Bytes buffered from the old device would otherwise be parsed as the start of the new
        // device's first frame.
        buffer_.clear();
    }

    int send(const Bytes& data) {
        // For example, `send({95, 0})` transfers {4, 2, 95, 0}: the address, the length, then the
        // data.
        Bytes frame{kAddress, static_cast<uint8_t>(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        int done = 0;
        return libusb_bulk_transfer(handle_, 0x01, frame.data(), static_cast<int>(frame.size()),
                                    &done, 1000);
    }
    // The next frame's data, or the libusb error of the read that failed.
    std::optional<Bytes> next(int* error = nullptr) {
        for (;;) {
            // Byte 1 holds the frame's data length. With a buffer of {4, 3, 95, 1, 3, …}, this
            // returns {95, 1, 3} and leaves the rest.
            if (buffer_.size() >= 2 && buffer_.size() >= 2u + buffer_[1]) {
                Bytes data(buffer_.begin() + 2, buffer_.begin() + 2 + buffer_[1]);
                buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + buffer_[1]);
                return data;
            }
            unsigned char chunk[512];
            int got = 0;
            // A failed read returns its libusb code at once; bytes already buffered stay for the
            // next call.
            int e = libusb_bulk_transfer(handle_, 0x81, chunk, sizeof chunk, &got, 1000);
            if (e != 0) {
                if (error)
                    *error = e;
                return std::nullopt;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + got);
        }
    }
    // Reads up to ten frames and discards those that do not start with `prefix`; an empty prefix
    // matches the first frame. It returns nullopt on a failed read or after ten misses.
    std::optional<Bytes> expect(const Bytes& prefix) {
        for (int i = 0; i < 10; i++) {
            std::optional<Bytes> d = next();
            if (!d)
                return d;
            if (d->size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), d->begin()))
                return d;
        }
        return std::nullopt;
    }
    std::optional<Bytes> exchange(const Bytes& request, const Bytes& prefix) {
        if (send(request) != 0)
            return std::nullopt;
        return expect(prefix);
    }
    bool sync() {
        // This frame goes out as it is, without the address and length that `send` adds. Any frame
        // that comes back counts as success.
        Bytes frame{0xAD, 0};
        int done = 0;
        return libusb_bulk_transfer(handle_, 0x01, frame.data(), 2, &done, 1000) == 0 &&
               expect({}).has_value();
    }

  private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    Bytes buffer_;
};

TEST(UpgradeOverUsb, ARestartFailsTheTransfersAndTheModuleComesBackUnderItsLoaderSerial) {
    vmod::UsbBus bus;
    vmod::Config config;
    config.address = kAddress;
    config.serialNumber = kSerial;
    vmod::Module module(config);
    vmod::Network network(module);
    network.configureUpgrades([](vmod::UpgradeConfig& u) {
        u.restartMs = 100;
        u.announceMs = 50;
        u.placeholderSerial = true;
        u.next = vmod::Firmware{1002, vmod::packVersion(2, 10, 1)};
    });
    vmod::UsbTransport usb(bus, module);
    UsbHost host;
    ASSERT_TRUE(host.open("1234ABCD"));
    ASSERT_TRUE(host.sync());
    ASSERT_EQ(host.exchange({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0}));
    // No reply is awaited here: the module restarts. The read that follows must fail with
    // LIBUSB_ERROR_NO_DEVICE, not time out.
    ASSERT_EQ(host.send({95, 2}), 0);
    int error = 0;
    EXPECT_FALSE(host.next(&error));
    EXPECT_EQ(error, LIBUSB_ERROR_NO_DEVICE) << "the module went away, it did not just go quiet";

    // With `placeholderSerial` set, the loader answers under "DEADDEAD" rather than under
    // `kSerial`.
    ASSERT_TRUE(host.openWhenThere("DEADDEAD"));
    ASSERT_TRUE(host.sync());
    ASSERT_TRUE(host.expect({95, 2})) << "the loader announces";
    ASSERT_EQ(host.exchange({95, 3, 0, 0, 0, 0x40, 0}, {95, 7}), (Bytes{95, 7, 0, 0x04, 0x00}));
    ASSERT_EQ(host.exchange({95, 1, 9, 8, 7}, {95, 1}), (Bytes{95, 1, 3}));
    ASSERT_EQ(host.exchange({95, 4}, {95, 7}), (Bytes{95, 7, 0, 0, 0, 0, 24}));
    ASSERT_EQ(host.exchange({95, 5, 0, 3}, {95, 7}), (Bytes{95, 7, 0}));
    ASSERT_EQ(host.send({95, 6}), 0);
    error = 0;
    // The second restart also drops the device, as the first one did.
    EXPECT_FALSE(host.next(&error));
    EXPECT_EQ(error, LIBUSB_ERROR_NO_DEVICE);

    // After the loader, the module answers again under the serial it had at the start.
    ASSERT_TRUE(host.openWhenThere("1234ABCD"));
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.exchange({73, 0xFF}, {73, 0xFF}), (Bytes{73, 0xFF, 0, 0, 0x03, 0xEA}));
    // Read on the module object itself, not over USB. Flash holds the three bytes 9, 8, 7 that the
    // host sent in the {95, 1, …} request.
    EXPECT_EQ(network.router().upgrade().flash(0x4000), (Bytes{9, 8, 7}));
    EXPECT_FALSE(host.open("DEADDEAD")) << "the placeholder went with the loader";
}

} // namespace

int main(int argc, char** argv) { return testmain::runWithUmockdev(argc, argv); }
