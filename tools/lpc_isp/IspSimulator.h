// An LPC17xx ISP boot loader (IspChip) behind a pseudo-terminal: the host opens the slave side
// (or a symbolic link to it) as its serial port. One thread per instance moves the bytes; the
// simulator keeps a slave descriptor of its own open so that the host may close and re-open the
// port without the master seeing a hang-up (the recovery flow does exactly that).
//
// Line pacing: with a baud rate set, every byte occupies 10 bit times (8N1) on its direction of
// the line, as on a real UART: the chip sees a host byte no earlier than the line could carry it,
// and its answers reach the host no earlier than the line could carry them (echo overlaps the
// bytes it echoes). Rate 0: no pacing, a pseudo-terminal's own speed. An answer that the chip
// works on (erase, copy: ChipConfig's timing) leaves that much later, and the chip takes the
// bytes after it only then.
//
// Line rate (keepRate): a real UART keeps the rate it autobauded at. The host's rate is the
// speed it set on the port (the pseudo-terminal carries it; the simulator reads it from its own
// descriptor of the slave). The rate in force when "?" arrives is the chip's from then on (a B
// command changes it after its answer); a byte that arrives while the host's port is set to
// another rate reaches the chip as framing garbage, and so does every byte the chip sends then.
// Garbage has the top bit set, so it never completes a line. Between two connections the port
// shows the simulator's own idle speed (50 baud), and the host's last rate counts.
//
// Software flow control (xoffEveryBlocks): after every so many checksum blocks of W that it
// accepts, the chip sends DC3 (0x13) just before the OK, keeps the line stopped for xoffMs and
// then sends DC1 (0x11). Whatever the host sends while the line is stopped is lost, as in a
// full receive buffer (dropped() counts it); a host that honours the DC3 loses nothing.
//
// Babble: with a babble byte set the line carries that byte again and again towards the host
// (at the paced rate, or 115200 without pacing), as a stuck transmitter or a noisy cable would,
// whatever the chip says.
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
        uint32_t baud = 0;     // line pacing; 0: none
        std::string link;      // symbolic link to the slave to create (replacing one), "" for none
        bool keepRate = false; // the chip understands only the rate it autobauded at
        unsigned xoffEveryBlocks = 0; // DC3 after every so many accepted W blocks; 0: never
        uint32_t xoffMs = 50;         // how long the line stays stopped
        int babble = -1;              // a byte the line repeats without end; -1: none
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
    // Bytes from the host lost because they arrived while the line was stopped (DC3).
    uint64_t dropped() const;
    // Bytes that crossed the line at a rate other than the chip's, either way.
    uint64_t garbled() const;
    // The chip's line rate: the host's rate at "?", then any B command's; 0 before "?".
    uint32_t chipRate() const;
    // True while the chip works on an erase or a copy whose answer has not left yet. A host that
    // goes away meanwhile does not stop it.
    bool working() const;

    // Copies the given bytes into flash at an address, as if programmed earlier (a module whose
    // firmware is broken still has flash contents). Only before the host starts talking.
    void preloadFlash(uint32_t address, const std::vector<uint8_t>& bytes);

  private:
    using Clock = std::chrono::steady_clock;

    void run();
    void receiveFromHost(const uint8_t* bytes, size_t count);
    bool emit(std::string bytes, Clock::time_point at); // false when told to stop
    void babble(Clock::time_point now);
    void setWorking(bool working);
    uint32_t hostRate();
    bool rateMismatch();
    bool sleepUntil(Clock::time_point when); // false when told to stop
    void sendAll(const std::string& bytes);
    void closeLine();

    const uint32_t baud_;
    const std::string link_;
    const bool keepRate_;
    const unsigned xoffEveryBlocks_;
    const uint32_t xoffMs_;
    const int babble_;
    const Clock::duration byteTime_;

    // Only the thread touches these.
    Clock::time_point rxFree_; // when the chip can take the next host byte
    Clock::time_point txFree_; // when the line towards the host is free
    Clock::time_point nextBabble_;
    bool stopped_ = false; // the line is stopped by DC3
    Clock::time_point stoppedUntil_;
    unsigned acceptedBlocks_ = 0;
    uint32_t lastHostRate_ = 0;
    std::string slavePath_;
    int masterFd_ = -1;
    int slaveFd_ = -1;
    int wakeFd_ = -1;

    mutable std::mutex lock_; // chip_, gone_, the counts and the chip's rate
    IspChip chip_;
    bool gone_ = false;
    uint64_t dropped_ = 0;
    uint64_t garbled_ = 0;
    uint32_t chipRate_ = 0;
    bool working_ = false;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace lpcsim

#endif
