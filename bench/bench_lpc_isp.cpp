// Writing a 64 KiB firmware image into an LPC17xx through its ISP boot loader, as the recovery
// flow does it (unlocked, erased, echo off, 4096-byte chunks through RAM), against the simulator
// paced like a 115200-baud line, beside the wire's own limit: the bytes that crossed the line in
// both directions at 10 bit times each (8N1). The same write on an unpaced pseudo-terminal shows
// what the client itself costs. The whole recovery sequence around the write is timed too.
//
//   build/bench/bench_lpc_isp [--benchmark_...]
#include "IspSimulator.h"
#include "NXPSerial.h"
#include "aByteOrder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kBaud = 115200;
constexpr size_t kImageSize = 64 * 1024;

std::vector<uint8_t> firmwareBlock() {
    std::mt19937 gen(7);
    std::vector<uint8_t> block(4 + kImageSize);
    aByteOrder_PutBE32(block.data(), 0);
    for (size_t i = 4; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(gen());
    return block;
}

// fullRecovery: the timed part also holds what the recovery flow does around the write (the
// handshake and serial number on one connection, then unlock, erase, echo off and on, and G on
// a second one); otherwise only the write is timed.
void writeImage(benchmark::State& state, uint32_t pacing, bool fullRecovery) {
    const std::vector<uint8_t> block = firmwareBlock();
    double wireSeconds = 0;
    uint64_t toChip = 0, fromChip = 0;
    for (auto _ : state) {
        lpcsim::IspSimulator::Options options;
        options.baud = pacing;
        lpcsim::IspSimulator sim(options);
        NXPSerialClass probe, isp;
        auto start = std::chrono::steady_clock::now();
        bool ready = probe.Connect(sim.path().c_str(), kBaud) == aErrNone &&
                     probe.Sync() == aErrNone && probe.GetDeviceID() == aErrNone &&
                     probe.Disconnect() == aErrNone &&
                     isp.Connect(sim.path().c_str(), kBaud) == aErrNone &&
                     isp.Unlock() == aErrNone && isp.Prepare(0, 29) == aErrNone &&
                     isp.Erase(0, 29) == aErrNone && isp.SetEcho(false) == aErrNone;
        if (!ready) {
            state.SkipWithError("the boot loader did not get ready");
            return;
        }
        lpcsim::Counters before = sim.counters();
        if (!fullRecovery) {
            before = sim.counters();
            start = std::chrono::steady_clock::now();
        }
        uint64_t written = 0;
        aErr e = isp.ProgramImage({{block.data(), block.size()}}, {}, &written);
        if (fullRecovery && e == aErrNone) {
            e = isp.SetEcho(true);
            if (e == aErrNone)
                e = isp.ExecuteFrom(0);
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        lpcsim::Counters after = sim.counters();
        if (e != aErrNone || written != kImageSize ||
            !std::equal(block.begin() + 4, block.end(), sim.flash().begin())) {
            state.SkipWithError("the image was not written");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        if (fullRecovery)
            before = lpcsim::Counters{};
        toChip = after.received - before.received;
        fromChip = after.sent - before.sent;
        wireSeconds = static_cast<double>(toChip + fromChip) * 10.0 / kBaud;
    }
    state.counters["bytes_to_chip"] = static_cast<double>(toChip);
    state.counters["bytes_from_chip"] = static_cast<double>(fromChip);
    state.counters["wire_limit_s"] = wireSeconds;
}

void BM_Write64KiB_Paced115200(benchmark::State& state) { writeImage(state, kBaud, false); }
void BM_Recovery64KiB_Paced115200(benchmark::State& state) { writeImage(state, kBaud, true); }
void BM_Write64KiB_Unpaced(benchmark::State& state) { writeImage(state, 0, false); }

} // namespace

BENCHMARK(BM_Write64KiB_Paced115200)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Recovery64KiB_Paced115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Write64KiB_Unpaced)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
