/*
 * Turns one line of console input into an action on the running simulation. readWords splits the
 * line into up to four words and reads the second as a number when strtoul consumes all of it.
 * runInputLine then finds the first word in kInputCommands and calls that handler with the
 * simulation and the words. A handler returns NotForThis when the words or the present transports
 * do not fit; runInputLine reports that as an unknown command, and Quit makes it return false. The
 * file also prints statistics, upgrade state and traces, and it parses fault texts (with an
 * optional even module address) before arming them on one device or on all of them.
 */
#include "Program.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vmodprogram {

namespace {

// The words of one input line: the command, its argument (and the number that it reads as, when
// it is one) and the two words after it.
struct InputWords {
    // Words missing from the line stay empty, and anything after the fourth word is ignored.
    std::string command, arg, third, fourth;
    bool hasNumber = false;
    unsigned long number = 0;
};

// strtoul with base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal, so '16' and '0x10'
// both give 16. hasNumber is set only when the whole argument was consumed, so '12ab' counts as no
// number.
InputWords readWords(const std::string& line) {
    InputWords w;
    std::istringstream in(line);
    in >> w.command >> w.arg >> w.third >> w.fourth;
    if (!w.arg.empty()) {
        char* end = nullptr;
        w.number = strtoul(w.arg.c_str(), &end, 0);
        w.hasNumber = end != nullptr && *end == '\0';
    }
    return w;
}

// Unlike readWords, this does not check that the whole text is a number. Unparsable or empty text
// gives 0, and larger values keep only their low byte, so '0x1FF' gives 0xFF.
uint8_t byteOf(const std::string& text) {
    return static_cast<uint8_t>(strtoul(text.c_str(), nullptr, 0));
}

// Undoes packVersion's two layouts. A top byte of 0x2F marks the wide form, with one byte each for
// major, minor and patch. Otherwise major takes the top 4 bits, minor the next 4 and patch the low
// 24. For example, 0x12000003 prints 1.2.3 and 0x2F030001 prints 3.0.1.
std::string versionText(uint32_t v) {
    unsigned major, minor, patch;
    if ((v >> 24) == 0x2F) {
        major = (v >> 16) & 0xFF;
        minor = (v >> 8) & 0xFF;
        patch = v & 0xFF;
    } else {
        major = v >> 28;
        minor = (v >> 24) & 0x0F;
        patch = v & 0xFFFFFF;
    }
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Requests show '<-' and replies '->'. The default case covers Drop and any other kind not listed.
const char* traceKind(vmod::TraceEntry::Kind kind) {
    switch (kind) {
    case vmod::TraceEntry::Kind::Request:
        return "<-";
    case vmod::TraceEntry::Kind::Reply:
        return "->";
    case vmod::TraceEntry::Kind::Restart:
        return "restart";
    default:
        return "drop";
    }
}

// Prints one line per trace entry: the phase it was recorded in, padded to 16 columns, then the
// kind marker, then the packet bytes in hex. An unknown address is reported on stderr and nothing
// else is printed.
void printTrace(vmod::Network& n, uint8_t address) {
    vmod::Device* d = n.device(address);
    if (d == nullptr) {
        fprintf(stderr, "no module at address %u\n", address);
        return;
    }
    for (const vmod::TraceEntry& e : d->upgrade().trace()) {
        printf("%-16s %s", vmod::phaseName(e.phase), traceKind(e.kind));
        for (uint8_t b : e.data)
            printf(" %02X", b);
        printf("\n");
    }
    fflush(stdout);
}

// What a command made of the line.
enum class Outcome {
    Done,
    NotForThis, // the words or the transport do not fit: reported as an unknown command
    // Ends the input loop: runInputLine returns false for this outcome only.
    Quit,
};

Outcome quit(Simulation&, const InputWords&) { return Outcome::Quit; }

Outcome silent(Simulation& s, const InputWords& w) {
    if (w.arg != "on" && w.arg != "off")
        return Outcome::NotForThis;
    s.module.setSilent(w.arg == "on");
    return Outcome::Done;
}

Outcome garbage(Simulation& s, const InputWords& w) {
    // Without a numeric argument, 16 bytes are sent.
    s.module.sendGarbage(w.hasNumber ? w.number : 16);
    return Outcome::Done;
}

Outcome odd(Simulation& s, const InputWords&) {
    s.module.sendOddAddress();
    return Outcome::Done;
}

Outcome heartbeat(Simulation& s, const InputWords& w) {
    if (!w.hasNumber)
        return Outcome::NotForThis;
    // Only the low byte of the number is kept, so 'heartbeat 257' sends 1.
    s.module.sendHeartbeat(static_cast<uint8_t>(w.number));
    return Outcome::Done;
}

Outcome stats(Simulation& s, const InputWords&) {
    printStats(s.module);
    return Outcome::Done;
}

Outcome samples(Simulation& s, const InputWords&) {
    s.network.emitSamples();
    return Outcome::Done;
}

Outcome stream(Simulation& s, const InputWords& w) {
    if (!w.hasNumber)
        return Outcome::NotForThis;
    s.network.setStreamInterval(static_cast<uint32_t>(w.number));
    return Outcome::Done;
}

Outcome flood(Simulation& s, const InputWords& w) {
    if (!w.hasNumber)
        return Outcome::NotForThis;
    s.network.setFlood(static_cast<uint32_t>(w.number));
    return Outcome::Done;
}

// error CMD OPT CODE
Outcome failOption(Simulation& s, const InputWords& w) {
    // CMD must be a number and OPT must be present. A missing CODE is read by byteOf from an empty
    // string, which gives 0.
    if (!w.hasNumber || w.third.empty())
        return Outcome::NotForThis;
    s.network.router().failOption(static_cast<uint8_t>(w.number), byteOf(w.third),
                                  byteOf(w.fourth));
    return Outcome::Done;
}

Outcome fault(Simulation& s, const InputWords& w) {
    // Only an empty argument is declined; any other text is handed to addFault.
    if (w.arg.empty())
        return Outcome::NotForThis;
    (void)addFault(w.arg, s.network); // a bad one is reported and changes nothing
    return Outcome::Done;
}

Outcome clearFaults(Simulation& s, const InputWords& w) {
    // Only 'faults clear' is accepted; any other word after 'faults' is reported as unknown.
    if (w.arg != "clear")
        return Outcome::NotForThis;
    s.network.clearFaults();
    return Outcome::Done;
}

Outcome upgrade(Simulation& s, const InputWords&) {
    printUpgrade(s.network);
    return Outcome::Done;
}

Outcome trace(Simulation& s, const InputWords& w) {
    // Without a number, the trace shown is the one for the local module's own configured address.
    printTrace(s.network, w.hasNumber ? static_cast<uint8_t>(w.number) : s.module.config().address);
    return Outcome::Done;
}

// stall in|out, fail in|out [N]: the emulated USB endpoint.
Outcome usbEndpoint(Simulation& s, const InputWords& w) {
    // Declines when there is no USB transport, or when the endpoint word is neither in nor out.
    // For fail, the third word is the number of transfers, 1 when absent. That word is parsed
    // without checks, so a non-number gives 0.
    vmod::UsbTransport* usb = s.transports.usb.get();
    if (usb == nullptr || (w.arg != "in" && w.arg != "out"))
        return Outcome::NotForThis;
    const vmod::Endpoint endpoint = w.arg == "in" ? vmod::Endpoint::In : vmod::Endpoint::Out;
    if (w.command == "stall")
        usb->stall(endpoint);
    else
        usb->failTransfers(
            endpoint,
            w.third.empty() ? 1u : static_cast<unsigned>(strtoul(w.third.c_str(), nullptr, 0)));
    return Outcome::Done;
}

// Any command routed here other than disconnect reconnects. The table sends only disconnect and
// reconnect to this handler, and likewise pairs close/reset and hangup/reopen for the two handlers
// below.
Outcome usbPlug(Simulation& s, const InputWords& w) {
    vmod::UsbTransport* usb = s.transports.usb.get();
    if (usb == nullptr)
        return Outcome::NotForThis;
    if (w.command == "disconnect")
        usb->disconnect();
    else
        usb->reconnect();
    return Outcome::Done;
}

// close (orderly) and reset (abrupt): the TCP connection.
Outcome tcpEnd(Simulation& s, const InputWords& w) {
    vmod::TcpTransport* tcp = s.transports.tcp.get();
    if (tcp == nullptr)
        return Outcome::NotForThis;
    if (w.command == "close")
        tcp->closeConnection();
    else
        tcp->resetConnection();
    return Outcome::Done;
}

Outcome ptyLine(Simulation& s, const InputWords& w) {
    vmod::PtyTransport* pty = s.transports.pty.get();
    if (pty == nullptr)
        return Outcome::NotForThis;
    if (w.command == "hangup")
        pty->hangUp();
    else
        pty->reopen();
    return Outcome::Done;
}

// A command word and its handler. Several words can share one handler, which then tells them apart
// by w.command.
struct InputCommand {
    const char* word;
    Outcome (*run)(Simulation&, const InputWords&);
};

// runInputLine searches this table in order, and only the first entry whose word matches is tried.
// A word listed twice would never reach its second handler.
const InputCommand kInputCommands[] = {
    {"quit", quit},        {"silent", silent},       {"garbage", garbage},
    {"odd", odd},          {"heartbeat", heartbeat}, {"stats", stats},
    {"samples", samples},  {"stream", stream},       {"flood", flood},
    {"error", failOption}, {"fault", fault},         {"faults", clearFaults},
    {"upgrade", upgrade},  {"trace", trace},         {"stall", usbEndpoint},
    {"fail", usbEndpoint}, {"disconnect", usbPlug},  {"reconnect", usbPlug},
    {"close", tcpEnd},     {"reset", tcpEnd},        {"hangup", ptyLine},
    {"reopen", ptyLine},
};

} // namespace

// Returns false only for quit. A blank line does nothing and returns true. An unmatched word or a
// NotForThis outcome prints the whole line to stderr and also returns true.
bool runInputLine(const std::string& line, Simulation& simulation) {
    const InputWords words = readWords(line);
    if (words.command.empty())
        return true;
    for (const InputCommand& c : kInputCommands) {
        if (words.command != c.word)
            continue;
        const Outcome outcome = c.run(simulation, words);
        if (outcome != Outcome::NotForThis)
            return outcome != Outcome::Quit;
        // A handler that declined its matching word ends the search; later entries are not tried.
        break;
    }
    fprintf(stderr, "unknown command for this transport: %s\n", line.c_str());
    return true;
}

// Every counter is cast to unsigned long long to match %llu, whatever the width of the Stats
// fields. forcedRoute is passed to %d as it is.
void printStats(const vmod::Module& m) {
    vmod::Stats s = m.stats();
    printf("in %llu bytes, %llu frames (%llu framing errors); out %llu bytes, %llu dropped\n"
           "sync %llu queries, %llu replies; echo %llu; heartbeats %llu sent, %llu good, %llu bad "
           "answers; forced route %d (%llu)\n",
           (unsigned long long)s.bytesIn, (unsigned long long)s.framesIn,
           (unsigned long long)s.framingErrors, (unsigned long long)s.bytesOut,
           (unsigned long long)s.dropped, (unsigned long long)s.syncQueries,
           (unsigned long long)s.syncReplies, (unsigned long long)s.echoes,
           (unsigned long long)s.heartbeatsSent, (unsigned long long)s.heartbeatAnswersGood,
           (unsigned long long)s.heartbeatAnswersBad, s.forcedRoute,
           (unsigned long long)s.forceRouteCount);
    fflush(stdout);
}

// For each device, prints its address, its serial number as 8 hex digits, its phase, build,
// decoded version and restart count. Then it prints one line per flash block with the block's size
// and a byte sum that wraps at 32 bits. For example, the bytes 01 02 FF sum to 00000102.
void printUpgrade(vmod::Network& n) {
    n.forEachDevice([](vmod::Device& d) {
        const vmod::UpgradeLoader& u = d.upgrade();
        const vmod::Firmware f = u.firmware();
        printf("module %u: serial %08X, %s, build %u, version %s, restarts %u\n", d.address(),
               u.serialNumber(), vmod::phaseName(u.phase()), f.build,
               versionText(f.version).c_str(), u.restarts());
        for (const auto& [address, bytes] : u.flash()) {
            uint32_t sum = 0;
            for (uint8_t b : bytes)
                sum += b;
            printf("  flash %08X: %zu bytes, byte sum %08X\n", address, bytes.size(), sum);
        }
    });
    fflush(stdout);
}

// Text with no '=' is all fault text, and address 0 then means every module. In 'A=rest', A must
// be all of the text before '=' and an even number from 2 to 254. So '4=init:drop' gives address 4
// and 'init:drop', while '3=...', '0=...', '=...' and '4x=...' fail.
bool splitAddress(const std::string& text, uint8_t& address, std::string& rest) {
    address = 0;
    rest = text;
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return true;
    char* end = nullptr;
    unsigned long a = strtoul(text.c_str(), &end, 0);
    if (end != text.c_str() + eq || a == 0 || a > 254 || (a & 1))
        return false;
    address = static_cast<uint8_t>(a);
    rest = text.substr(eq + 1);
    return true;
}

// Address 0 applies the change to each device and succeeds even when there are none. Any other
// address applies it only to that device, and returns false when there is no device there.
bool forModules(vmod::Network& n, uint8_t address,
                const std::function<void(vmod::UpgradeLoader&)>& change) {
    if (address == 0) {
        n.forEachDevice([&](vmod::Device& d) { change(d.upgrade()); });
        return true;
    }
    vmod::Device* d = n.device(address);
    if (d == nullptr)
        return false;
    change(d->upgrade());
    return true;
}

// When splitAddress fails, parseFault is never called and why stays empty; that is how the address
// message is chosen. A parseFault failure fills why with its own reason.
bool addFault(const std::string& text, vmod::Network& n) {
    uint8_t address = 0;
    std::string rest, why;
    vmod::Fault fault;
    if (!splitAddress(text, address, rest) || !vmod::parseFault(rest, fault, &why)) {
        fprintf(stderr, "bad fault %s: %s\n", text.c_str(),
                why.empty() ? "A= needs an even module address" : why.c_str());
        return false;
    }
    // Each chosen loader gets its own copy of the parsed fault, with its own seen and hit counters
    // starting at zero.
    if (!forModules(n, address, [&](vmod::UpgradeLoader& u) { u.addFault(fault); })) {
        fprintf(stderr, "no module at address %u\n", address);
        return false;
    }
    return true;
}

} // namespace vmodprogram
