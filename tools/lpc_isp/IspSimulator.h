// An LPC17xx ISP boot loader (IspChip) behind a pseudo-terminal: the host opens the slave side
// (or a symbolic link to it) as its serial port. One thread per instance moves the bytes; the
// simulator keeps a slave descriptor of its own open so that the host may close and re-open the
// port without the master seeing a hang-up (the recovery flow does exactly that).
//
// Line pacing: with a baud rate set, every byte occupies 10 bit times (8N1) on its direction of
// the line, as on a real UART: the chip sees a host byte no earlier than the line could carry it,
// and its answers reach the host no earlier than the line could carry them (echo overlaps the
// bytes it echoes). Rate 0: no pacing, a pseudo-terminal's own speed.
//
// Ownership and threads: the constructor starts the thread, the destructor stops it, closes the
// pseudo-terminal and removes the link. The accessors return snapshots and may be called from any
// thread while the simulator runs.
#ifndef KORVEL_LPC_ISP_SIMULATOR_H
#define KORVEL_LPC_ISP_SIMULATOR_H

#include "IspChip.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lpcsim {

class IspSimulator {
  public:
    struct Options {
        ChipConfig chip;
        Faults faults;
        uint32_t baud = 0; // line pacing; 0: none
        std::string link;  // symbolic link to the slave to create (replacing one), "" for none
    };

    // Throws std::runtime_error when the pseudo-terminal, the link or the thread cannot be made.
    explicit IspSimulator(const Options& options);
    ~IspSimulator();
    IspSimulator(const IspSimulator&) = delete;
    IspSimulator& operator=(const IspSimulator&) = delete;

    // The path a host opens: the link when there is one, else the slave's own path.
    std::string path() const;

    std::vector<uint8_t> flash() const;
    std::vector<TraceEntry> trace() const;
    Counters counters() const;
    bool echo() const;
    // True once G ran; goAddress() is then its address.
    bool wentToUserCode() const;
    uint32_t goAddress() const;
    // True once a vanish fault closed the line.
    bool portGone() const;

    // Copies the given bytes into flash at an address, as if programmed earlier (a module whose
    // firmware is broken still has flash contents). Only before the host starts talking.
    void preloadFlash(uint32_t address, const std::vector<uint8_t>& bytes);

  private:
    using Clock = std::chrono::steady_clock;

    void run();
    bool sleepUntil(Clock::time_point when); // false when told to stop
    void sendAll(const std::string& bytes);
    void closeLine();

    const uint32_t baud_;
    const std::string link_;
    std::string slavePath_;
    int masterFd_ = -1;
    int slaveFd_ = -1;
    int wakeFd_ = -1;

    mutable std::mutex lock_; // chip_ and gone_
    IspChip chip_;
    bool gone_ = false;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace lpcsim

#endif
