// A host end of the link written from the framing alone (address byte, length byte, data), for
// tests of the virtual module itself: it uses none of the device-link library.
#ifndef KORVEL_TEST_RAWLINK_H
#define KORVEL_TEST_RAWLINK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RawFrame {
    uint8_t address = 0;
    std::vector<uint8_t> data;
};

// How the module's end of a connection went away, as the host reads it.
enum class RawEnd { Open, Closed, Reset };

class RawLink {
  public:
    RawLink() = default;
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    // TCP to 127.0.0.1:port, trying again every 20 ms for up to timeoutMs (a refused connect
    // counts as "not yet"). Returns whether it connected; refusals() counts the refused tries.
    bool connectTcp(uint16_t port, int timeoutMs = 3000);
    // A descriptor the caller opened (a pseudo-terminal); taken over.
    void adopt(int fd);
    void close();
    bool open() const { return fd_ >= 0; }
    unsigned refusals() const { return refusals_; }

    bool send(uint8_t address, const std::vector<uint8_t>& data);
    bool sendRaw(const std::vector<uint8_t>& bytes);
    // The next frame within timeoutMs; nothing on a time-out or an ended connection.
    std::optional<RawFrame> next(int timeoutMs);
    // The next frame from `address` whose data begin with `prefix` (others are skipped).
    std::optional<RawFrame> expect(uint8_t address, const std::vector<uint8_t>& prefix,
                                   int timeoutMs);
    // Sends and waits for the reply beginning with `prefix` from `address`.
    std::optional<std::vector<uint8_t>> exchange(uint8_t address, const std::vector<uint8_t>& data,
                                                 const std::vector<uint8_t>& prefix,
                                                 int timeoutMs = 1000);
    // Synchronises: 173, 0 answered by an empty packet from `address`.
    bool sync(uint8_t address, int timeoutMs = 1000);
    // Reads (discarding frames) until the connection ends or the time passes.
    RawEnd waitEnd(int timeoutMs);
    RawEnd end() const { return end_; }

  private:
    bool fill(int timeoutMs);

    int fd_ = -1;
    unsigned refusals_ = 0;
    RawEnd end_ = RawEnd::Open;
    std::vector<uint8_t> buffer_;
};

#endif
