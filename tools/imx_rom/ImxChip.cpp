#include "ImxChip.h"

#include "HidRom.h"
#include "SerialRom.h"

#include <chrono>
#include <utility>

namespace imxrom {

namespace {

// A reset is carried out a little after the host asked for it, so that the reply to the reset
// request leaves the module first.
constexpr auto kResetDelay = std::chrono::milliseconds(50);
constexpr auto kPoll = std::chrono::milliseconds(10);

vmod::Config linkConfig(const ChipConfig& c) {
    vmod::Config link;
    link.address = c.address;
    link.serialNumber = c.serialNumber;
    link.heartbeatMs = 0;
    return link;
}

vmod::DeviceConfig deviceConfig(const ChipConfig& c) {
    vmod::DeviceConfig d;
    d.address = c.address;
    d.serialNumber = c.serialNumber;
    d.model = c.model;
    d.identifier = c.identifier;
    return d;
}

} // namespace

const char* chipStateName(ChipState state) {
    switch (state) {
    case ChipState::Rom:
        return "ROM";
    case ChipState::Liveloader:
        return "liveloader";
    case ChipState::Firmware:
        return "firmware";
    }
    return "?";
}

ImxChip::ImxChip(vmod::UsbBus& bus, ChipConfig config)
    : bus_(bus), config_(std::move(config)), link_(linkConfig(config_)),
      network_(link_, deviceConfig(config_)), device_(&network_.router()) {
    network_.configureUpgrades([&](vmod::UpgradeConfig& u) {
        u = config_.upgrade;
        u.placeholderSerial = config_.placeholder;
        u.next = config_.firmware;
    });
    device().setResetHook([this] { onReset(); });
    {
        std::lock_guard<std::mutex> hold(lock_);
        startRom();
    }
    worker_ = std::thread([this] { worker(); });
}

ImxChip::~ImxChip() {
    device().setResetHook({});
    {
        std::lock_guard<std::mutex> hold(signalLock_);
        stopping_ = true;
    }
    signal_.notify_all();
    worker_.join();
    usb_.reset();
    retired_.reset();
    hidRom_.reset();
    serialRom_.reset();
}

void ImxChip::startRom() {
    ++romGeneration_;
    auto hook = [this](uint32_t, const Image& image) { onJump(image); };
    if (config_.hid) {
        HidOptions where;
        where.busPort = bus_.takeDeviceNumber();
        where.hidraw = "hidraw" + std::to_string(where.busPort); // unique on the bus
        hidRom_ = std::make_unique<HidRom>(bus_.testbed(), config_.rom, where);
        hidRom_->rom().setJumpHook(hook);
    } else {
        serialRom_ = std::make_unique<SerialRom>(config_.serialLink, config_.rom);
        serialRom_->rom().setJumpHook(hook);
    }
    state_ = ChipState::Rom;
}

// On the ROM transport's I/O thread: the ROM is off the line; the worker brings the liveloader.
void ImxChip::onJump(const Image& image) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        loaded_ = image;
        ++jumps_;
    }
    {
        std::lock_guard<std::mutex> hold(signalLock_);
        jumpPending_ = true;
    }
    signal_.notify_all();
}

// On the link's thread, with the device's lock held: only hand the work to the worker.
void ImxChip::onReset() {
    {
        std::lock_guard<std::mutex> hold(signalLock_);
        resetPending_ = true;
    }
    signal_.notify_all();
}

void ImxChip::worker() {
    for (;;) {
        bool jump = false, reset = false;
        {
            std::unique_lock<std::mutex> hold(signalLock_);
            signal_.wait(hold, [&] { return stopping_ || jumpPending_ || resetPending_; });
            if (stopping_)
                return;
            jump = std::exchange(jumpPending_, false);
            reset = std::exchange(resetPending_, false);
        }
        if (jump)
            bringLiveloader();
        if (reset) {
            std::this_thread::sleep_for(kResetDelay);
            backToRom();
        }
        changed_.notify_all();
    }
}

void ImxChip::bringLiveloader() {
    std::unique_ptr<HidRom> goneHid;
    std::unique_ptr<SerialRom> goneSerial;
    std::unique_ptr<vmod::UsbTransport> retired;
    {
        std::lock_guard<std::mutex> hold(lock_);
        retired = std::move(retired_);
    }
    retired.reset(); // the previous liveloader leaves the bus before the next one comes
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (state_ != ChipState::Rom)
            return;
        goneHid = std::move(hidRom_);
        goneSerial = std::move(serialRom_);
        device().upgrade().startInLoader();
        device().syncIdentity();
        link_.setSerialNumber(device().serialNumber());
        vmod::UsbOptions usb;
        usb.productId = config_.model;
        usb_ = std::make_unique<vmod::UsbTransport>(bus_, link_, usb);
        state_ = ChipState::Liveloader;
    }
    // The ROM left the line; its object goes here, outside its own I/O thread (joined here,
    // which may still be leaving onJump).
    goneHid.reset();
    goneSerial.reset();
}

void ImxChip::backToRom() {
    std::lock_guard<std::mutex> hold(lock_);
    // Running firmware restarts into itself; only the liveloader leaves the chip in its ROM.
    if (state_ != ChipState::Liveloader || device().upgrade().phase() != vmod::Phase::Loader)
        return;
    usb_->disconnect(); // the liveloader is gone: nothing on its device answers any more
    retired_ = std::move(usb_);
    ++resets_;
    startRom();
}

ChipState ImxChip::state() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ == ChipState::Liveloader && device_->upgrade().phase() == vmod::Phase::Firmware &&
        !device_->upgrade().down())
        return ChipState::Firmware;
    return state_;
}

bool ImxChip::waitFor(ChipState state, unsigned timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (this->state() == state)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, kPoll); // the firmware state shows only in the device: poll it
    }
}

bool ImxChip::withRom(const std::function<void(Rom&)>& use) {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != ChipState::Rom)
        return false;
    if (hidRom_)
        use(hidRom_->rom());
    else if (serialRom_)
        use(serialRom_->rom());
    else
        return false;
    return true;
}

void ImxChip::vanishRom() {
    std::lock_guard<std::mutex> hold(lock_);
    if (hidRom_)
        hidRom_->vanish();
    if (serialRom_)
        serialRom_->vanish();
}

std::string ImxChip::serialPath() const {
    std::lock_guard<std::mutex> hold(lock_);
    return serialRom_ ? serialRom_->path() : std::string();
}

Image ImxChip::loaded() const {
    std::lock_guard<std::mutex> hold(lock_);
    return loaded_;
}

unsigned ImxChip::jumps() const {
    std::lock_guard<std::mutex> hold(lock_);
    return jumps_;
}

unsigned ImxChip::resets() const {
    std::lock_guard<std::mutex> hold(lock_);
    return resets_;
}

} // namespace imxrom
