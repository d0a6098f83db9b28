// The simulated ROM behind a pseudo-terminal, as the UART a host opens.
//
// The host opens the slave side (or the symbolic link to it) and talks raw bytes: 16-byte
// commands, the data of a write file, the association word 23 45 45 23 (echoed). The ROM
// answers with raw bytes: 4 security bytes, then 4 status bytes or the bytes read.
//
// After a successful jump the ROM waits (at most 500 ms) until the host has read the answer,
// then closes its side (the host's reads and writes fail, the link goes) and runs the jump
// hook. vanish() does the same at once, as an unplugged adapter.
//
// Threads: one I/O thread of its own; every public function may be called from any thread.
#ifndef KORVEL_IMXROM_SERIALROM_H
#define KORVEL_IMXROM_SERIALROM_H

#include "Rom.h"

#include <atomic>
#include <string>
#include <thread>

namespace imxrom {

class SerialRom {
  public:
    // link: symbolic link to the slave to create (replacing an existing link), or "" for
    // none. Throws std::runtime_error when the pseudo-terminal cannot be made.
    explicit SerialRom(const std::string& link = "", Options options = {});
    ~SerialRom();
    SerialRom(const SerialRom&) = delete;
    SerialRom& operator=(const SerialRom&) = delete;

    Rom& rom() { return rom_; }
    // The path a host opens: the link when there is one, else the slave's own path.
    std::string path() const;
    // The port disappears now (no effect once it is gone).
    void vanish();
    // The port is gone (after a jump or vanish).
    bool gone() const { return gone_; }

  private:
    void run();
    void feed(const uint8_t* bytes, size_t count);
    void perform(const Answers& answers);
    void send(const std::vector<uint8_t>& bytes);
    bool hostHasUnread() const;
    void hangUp();
    void wake();

    Rom rom_;
    const std::string link_;
    std::string slavePath_;
    int masterFd_ = -1; // the I/O thread's after construction
    int slaveFd_ = -1;  // kept open so that the master does not see a hang-up
    int wakeFd_ = -1;
    std::vector<uint8_t> rx_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> vanishRequested_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

} // namespace imxrom

#endif
