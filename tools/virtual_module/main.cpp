// korvel-virtual-module: a virtual Korvel module on TCP, a pseudo-terminal or emulated USB.
#include "ChildRunner.h"
#include "Program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vmodprogram::Simulation;

// Set by the signal handler and also by serveInput when an input line ends the run; the input loop
// reads it before each poll, so a stop takes effect within one 200 ms poll timeout.
volatile sig_atomic_t stopRequested = 0;

// Does nothing but set the flag; the work of stopping happens in serveInput once the loop checks
// it.
void onSignal(int) { stopRequested = 1; }

// Printed whole to stdout for -h/--help, and to stderr after an error message or when optionsFit
// refuses the options.
const char* const kUsage =
    "usage: korvel-virtual-module [options] --tcp [PORT] | --node PREFIX | --serial-port LINK\n"
    "                             | --usb [-- COMMAND ARGS...]\n"
    "  --address N      module address, even (default 4)\n"
    "  --serial HEX     serial number (default 1234ABCD)\n"
    "  --heartbeat MS   heartbeat interval in ms, 0 for none (default 1000)\n"
    "  --model N        model number (default 13)\n"
    "  --behind A:HEX   a module at address A with serial number HEX behind this one, which\n"
    "                   then routes for it (repeatable)\n"
    "  --for SECONDS    stop by itself after SECONDS (default: at end of input or a signal)\n"
    "  --stream MS      samples of the subscribed values every MS from the start (0: none)\n"
    "  --flood N        N samples a second of every value, subscribed or not (0: none)\n"
    "  --build N        firmware build number it reports (default 4711)\n"
    "  --version X.Y.Z  firmware version it reports (default 2.10.4)\n"
    "Firmware upgrade (every module of this program, or [A=] only the one at address A):\n"
    "  --new-firmware [A=]BUILD:X.Y.Z  build and version reported after an upgrade that wrote\n"
    "                   flash (default: the old ones stay)\n"
    "  --block-size N   block size the loader offers (default 1024)\n"
    "  --load-base HEX  load base INIT reports (default 20000000)\n"
    "  --restart-ms MS  how long a restart or dropped link keeps the module away (default 300)\n"
    "  --load-restart-ms MS, --reboot-restart-ms MS   the same for the restart after LOAD /\n"
    "                   after REBOOT alone (default: --restart-ms)\n"
    "  --load-start announce|reply|silent|stay   after LOAD: restart and announce 95 2 when\n"
    "                   the host is back (default); 95 2 then restart; restart without 95 2;\n"
    "                   95 2 and no restart\n"
    "  --placeholder-serial   the loader comes back with serial number DEADDEAD\n"
    "  --fault [A=]SPEC a fault of the upgrade loader (repeatable), SPEC =\n"
    "                   [loader-|firmware-]STEP:ACTION[:NTH[:TIMES]] with STEP init, prepare,\n"
    "                   data, sum, write, load, reboot and ACTION drop, close, silence,\n"
    "                   wrong-count, bad-sum, refuse, no-drop; NTH from 1 (default 1), TIMES 0\n"
    "                   for every one from NTH on (default 1)\n"
    "  --port-file PATH with --tcp: write the port there once it listens\n"
    "  --listen ADDRESS with --tcp: listen there instead of 127.0.0.1 (0.0.0.0: everywhere)\n"
    "  --discovery [IF] with --tcp: answer TCP/IP discovery (UDP 9888, group 232.2.2.2 joined\n"
    "                   on the interface with address IF, default the system's choice)\n"
    "  --discovery-copies N  with --discovery: answer each request N times over (default 1)\n"
    "  --link refuse|silent  the link fails while discovery answers: with --tcp every\n"
    "                   connection is refused; silent accepts and never answers\n"
    "  --tcp [PORT]     listen on 127.0.0.1:PORT (0 or none: any free port)\n"
    "  --node PREFIX    pseudo-terminal as the kernel-driver node PREFIX%08X\n"
    "  --serial-port L  pseudo-terminal as a serial port, linked at L\n"
    "  --usb            emulated USB device; with a COMMAND, runs it on the emulated bus\n"
    "                   and exits with its status\n"
    "  --also HEX[:BUILD:X.Y.Z]  with --usb: one more module on the same bus with that serial\n"
    "                   number (and build and version; default those of the first), the same\n"
    "                   model and upgrade options, faults excepted (repeatable)\n"
    "Commands on standard input: silent on|off, garbage N, odd, heartbeat V, stall in|out,\n"
    "fail in|out N, disconnect, reconnect, close, reset, hangup, reopen, stats, quit;\n"
    "samples (one sample of every subscribed value), stream MS (samples every MS, 0 stops),\n"
    "flood N (N samples a second of every value, 0 stops),\n"
    "error CMD OPT CODE (requests to that option answer with error CODE, 0 clears);\n"
    "fault [A=]SPEC, faults clear, upgrade (phase, build, version, flash of every module),\n"
    "trace [A] (the upgrade packets of the module at A, default the link's own)\n";

// Another module on the emulated bus (--also): its serial number, and its build and version when
// they differ from the first module's.
struct Extra {
    // 0 is refused by addAlso, which also gets 0 when the hex text does not parse.
    uint32_t serial = 0;
    // Empty when --also gives only HEX; addNeighbour then keeps the first module's build and
    // version from Options::device.
    std::optional<std::pair<uint32_t, uint32_t>> firmware; // build, packed version
};

// What the command line asks for.
struct Options {
    // Sets the heartbeat to 1000 ms, the default the usage text promises, instead of Config's 0
    // (no heartbeats).
    Options() { config.heartbeatMs = 1000; }
    vmod::Config config;
    vmod::DeviceConfig device;
    vmod::UpgradeConfig upgrade;
    // Copied into device.model in main, into the discovery answers and into the USB product ID.
    uint8_t model = 13;
    // An empty transport makes optionsFit fail. A later transport option replaces an earlier one.
    // An empty where with tcp gives atoi("") = 0, so any free port.
    std::string transport, where; // "tcp", "node", "serial-port" or "usb"; its port or path
    // Below 0 the run is unbounded and ends at the end of input, on "quit" or on a signal.
    long seconds = -1;
    uint32_t streamMs = 0;
    uint32_t floodRate = 0;
    // Checked against config.address only after the whole command line is parsed, because
    // --address may come after --behind.
    std::vector<std::pair<uint8_t, uint32_t>> behind; // address, serial number
    std::vector<std::pair<uint8_t, vmod::Firmware>> newFirmware;
    // Kept as text here and parsed by vmodprogram::addFault in setUpNetwork, once the modules they
    // name exist.
    std::vector<std::string> faults;
    std::string portFile, listenAddress = "127.0.0.1", discoveryInterface;
    bool discovery = false;
    unsigned discoveryCopies = 1;
    std::string linkFault;
    std::vector<Extra> extras;
    // Points into argv just past "--"; it stays null when nothing follows "--".
    char** child = nullptr;
};

// Uses strtoul with no error check. Text that does not parse gives 0, and the cast keeps the low
// 32 bits. Base 0 reads prefixes: number("0x10") = 16, number("010") = 8.
uint32_t number(const std::string& text, int base = 0) {
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, base));
}

// For example, 4 passes, while 0, 3 and 256 fail.
bool isEvenAddress(unsigned long a) { return a != 0 && a <= 254 && (a & 1) == 0; }

// Each option's step returns nullptr, or why it refuses the value.
const char* setAddress(Options& o, const std::string& v) {
    // Base 0, so "0x0A" is read as 10. Text that does not parse becomes 0 and is refused.
    const unsigned long a = strtoul(v.c_str(), nullptr, 0);
    if (!isEvenAddress(a))
        return "the address must be even, 2 to 254";
    o.config.address = static_cast<uint8_t>(a);
    return nullptr;
}

// Base 16, so "1234ABCD" gives 0x1234ABCD. Nothing is refused; bad text becomes 0.
const char* setSerial(Options& o, const std::string& v) {
    o.config.serialNumber = number(v, 16);
    return nullptr;
}

const char* setHeartbeat(Options& o, const std::string& v) {
    o.config.heartbeatMs = number(v);
    return nullptr;
}

// The cast keeps the low byte, so --model 269 gives 13.
const char* setModel(Options& o, const std::string& v) {
    o.model = static_cast<uint8_t>(number(v));
    return nullptr;
}

// strtoul stops at the colon, so "6:ABC" gives address 6 and serial 0xABC, read in hex from the
// text after the colon. A missing colon is refused even when the address is good.
const char* addBehind(Options& o, const std::string& v) {
    const size_t colon = v.find(':');
    const unsigned long address = strtoul(v.c_str(), nullptr, 0);
    if (colon == std::string::npos || !isEvenAddress(address))
        return "--behind needs an even address 2 to 254 and a serial number: A:HEX";
    o.behind.emplace_back(static_cast<uint8_t>(address), number(v.substr(colon + 1), 16));
    return nullptr;
}

const char* setBuild(Options& o, const std::string& v) {
    o.device.build = number(v);
    return nullptr;
}

const char* setVersion(Options& o, const std::string& v) {
    return vmod::parseVersion(v, o.device.version) ? nullptr
                                                   : "--version needs X.Y.Z, each 0 to 255";
}

// The [A=] part comes off through splitAddress. The rest is split at its first colon: build before
// it, version after it. For a rest of "5000:3.0.1" that is build 5000 and version text "3.0.1".
const char* addNewFirmware(Options& o, const std::string& v) {
    uint8_t address = 0;
    std::string rest;
    vmod::Firmware f;
    size_t colon = 0;
    // The assignment to colon sits inside the condition. Short-circuit order guarantees it is set
    // before rest.substr(colon + 1) runs.
    if (!vmodprogram::splitAddress(v, address, rest) ||
        (colon = rest.find(':')) == std::string::npos ||
        !vmod::parseVersion(rest.substr(colon + 1), f.version))
        return "--new-firmware needs [A=]BUILD:X.Y.Z";
    // number stops at the colon, so only the digits before it count toward the build.
    f.build = number(rest, 10);
    o.newFirmware.emplace_back(address, f);
    return nullptr;
}

// The range 1 to 65535 is exactly what the uint16_t cast below can hold without change.
const char* setBlockSize(Options& o, const std::string& v) {
    const unsigned long size = strtoul(v.c_str(), nullptr, 0);
    if (size == 0 || size > 65535)
        return "--block-size needs 1 to 65535";
    o.upgrade.blockSize = static_cast<uint16_t>(size);
    return nullptr;
}

const char* setLoadBase(Options& o, const std::string& v) {
    o.upgrade.loadBase = number(v, 16);
    return nullptr;
}

const char* setRestartMs(Options& o, const std::string& v) {
    o.upgrade.restartMs = number(v);
    return nullptr;
}

const char* setLoadRestartMs(Options& o, const std::string& v) {
    o.upgrade.loadRestartMs = number(v);
    return nullptr;
}

const char* setRebootRestartMs(Options& o, const std::string& v) {
    o.upgrade.rebootRestartMs = number(v);
    return nullptr;
}

const char* setFlood(Options& o, const std::string& v) {
    o.floodRate = number(v);
    return nullptr;
}

// The word must match exactly; "Announce" or "announce " is refused.
const char* setLoadStart(Options& o, const std::string& v) {
    static const std::pair<const char*, vmod::LoadStart> kStarts[] = {
        {"announce", vmod::LoadStart::Announce},
        {"reply", vmod::LoadStart::Reply},
        {"silent", vmod::LoadStart::Silent},
        {"stay", vmod::LoadStart::Stay},
    };
    for (const auto& [word, start] : kStarts) {
        if (v == word) {
            o.upgrade.loadStart = start;
            return nullptr;
        }
    }
    return "--load-start needs announce, reply, silent or stay";
}

// --placeholder-serial is Value::None, so the value string is always empty and ignored.
const char* setPlaceholderSerial(Options& o, const std::string&) {
    o.upgrade.placeholderSerial = true;
    return nullptr;
}

// Not checked here. A bad SPEC only fails in setUpNetwork, and main then exits with 2.
const char* addFault(Options& o, const std::string& v) {
    o.faults.push_back(v);
    return nullptr;
}

const char* setPortFile(Options& o, const std::string& v) {
    o.portFile = v;
    return nullptr;
}

const char* setListen(Options& o, const std::string& v) {
    o.listenAddress = v;
    return nullptr;
}

// --discovery takes its interface only when the next word does not start with '-'. Without one,
// interfaceAddress stays at its default, the system's choice.
const char* setDiscovery(Options& o, const std::string& v) {
    o.discovery = true;
    if (!v.empty())
        o.discoveryInterface = v;
    return nullptr;
}

const char* setDiscoveryCopies(Options& o, const std::string& v) {
    o.discoveryCopies = number(v);
    return nullptr;
}

// The value is stored even when refused; the refusal ends the parse anyway.
const char* setLinkFault(Options& o, const std::string& v) {
    o.linkFault = v;
    return v == "refuse" || v == "silent" ? nullptr : "--link needs refuse or silent";
}

const char* setStream(Options& o, const std::string& v) {
    o.streamMs = number(v);
    return nullptr;
}

// Signed, so a negative --for gives the same unbounded run as no --for.
const char* setSeconds(Options& o, const std::string& v) {
    o.seconds = strtol(v.c_str(), nullptr, 0);
    return nullptr;
}

// With no port word, or a next word starting with '-', where keeps its value; when empty, startTcp
// gets port 0.
const char* useTcp(Options& o, const std::string& v) {
    o.transport = "tcp";
    if (!v.empty())
        o.where = v;
    return nullptr;
}

const char* useNode(Options& o, const std::string& v) {
    o.transport = "node";
    o.where = v;
    return nullptr;
}

const char* useSerialPort(Options& o, const std::string& v) {
    o.transport = "serial-port";
    o.where = v;
    return nullptr;
}

const char* useUsb(Options& o, const std::string&) {
    o.transport = "usb";
    return nullptr;
}

// Parses the serial first; number stops at the first colon. For "1A2B:4800:2.11.0" that is serial
// 0x1A2B, build 4800 (stopping at the second colon) and version text "2.11.0". A single colon is
// refused.
const char* addAlso(Options& o, const std::string& v) {
    Extra extra;
    extra.serial = number(v, 16);
    const size_t colon = v.find(':');
    if (colon != std::string::npos) {
        const size_t second = v.find(':', colon + 1);
        uint32_t version = 0;
        if (second == std::string::npos || !vmod::parseVersion(v.substr(second + 1), version))
            return "--also needs HEX or HEX:BUILD:X.Y.Z";
        extra.firmware = std::make_pair(number(v.substr(colon + 1), 10), version);
    }
    // Runs after the firmware check, so "0:1:2.3.4" is refused for its serial, not its firmware.
    if (extra.serial == 0)
        return "--also needs a serial number other than 0";
    o.extras.push_back(extra);
    return nullptr;
}

// How an option takes the word after it.
enum class Value {
    None,
    // optionValue prints the option's `what` text in this message.
    Needed,   // "<option> needs <what>" when there is none
    // An option marked Optional still takes no value when it is the last word.
    Optional, // taken when it does not start with '-'
};

// Options are matched by exact word, so there is no "--option=value" form. `what` only feeds the
// "needs" message.
struct ProgramOption {
    const char* word;
    Value value;
    const char* what;
    const char* (*apply)(Options&, const std::string& value);
};

// Searched linearly by takeWord. Each word appears once, so order does not matter.
const ProgramOption kProgramOptions[] = {
    {"--address", Value::Needed, "a number", setAddress},
    {"--serial", Value::Needed, "a hex number", setSerial},
    {"--heartbeat", Value::Needed, "milliseconds", setHeartbeat},
    {"--model", Value::Needed, "a number", setModel},
    {"--behind", Value::Needed, "ADDRESS:SERIAL", addBehind},
    {"--build", Value::Needed, "a number", setBuild},
    {"--version", Value::Needed, "X.Y.Z", setVersion},
    {"--new-firmware", Value::Needed, "[A=]BUILD:X.Y.Z", addNewFirmware},
    {"--block-size", Value::Needed, "a number", setBlockSize},
    {"--load-base", Value::Needed, "a hex number", setLoadBase},
    {"--restart-ms", Value::Needed, "milliseconds", setRestartMs},
    {"--load-restart-ms", Value::Needed, "milliseconds", setLoadRestartMs},
    {"--reboot-restart-ms", Value::Needed, "milliseconds", setRebootRestartMs},
    {"--flood", Value::Needed, "packets a second", setFlood},
    {"--load-start", Value::Needed, "announce, reply, silent or stay", setLoadStart},
    {"--placeholder-serial", Value::None, "", setPlaceholderSerial},
    {"--fault", Value::Needed, "[A=]STEP:ACTION[:NTH[:TIMES]]", addFault},
    {"--port-file", Value::Needed, "a path", setPortFile},
    {"--listen", Value::Needed, "an IPv4 address", setListen},
    {"--discovery", Value::Optional, "", setDiscovery},
    {"--discovery-copies", Value::Needed, "a number", setDiscoveryCopies},
    {"--link", Value::Needed, "refuse or silent", setLinkFault},
    {"--stream", Value::Needed, "milliseconds", setStream},
    {"--for", Value::Needed, "seconds", setSeconds},
    {"--tcp", Value::Optional, "", useTcp},
    {"--node", Value::Needed, "a path", useNode},
    {"--serial-port", Value::Needed, "a path", useSerialPort},
    {"--usb", Value::None, "", useUsb},
    {"--also", Value::Needed, "HEX[:BUILD:X.Y.Z]", addAlso},
};

// Where a word of the command line leaves the parse.
enum class Next {
    Word,    // go on with the next word
    Command, // the words after "--" are the command to run
    Exit,    // the run ends with the status given
};

// The word after argv[*i] as the option wants it (*i advanced past a word it takes); false,
// reported, when it needs one and there is none.
bool optionValue(const ProgramOption& option, int argc, char** argv, int* i, std::string* value) {
    // Needed takes the next word even when it starts with '-', so "--node --usb" makes "--usb" the
    // node prefix. Optional leaves such a word alone: "--tcp --usb" gives tcp no port and then
    // handles --usb.
    value->clear();
    const bool present = *i + 1 < argc;
    if (option.value == Value::Needed && !present) {
        fprintf(stderr, "%s needs %s\n%s", option.word, option.what, kUsage);
        return false;
    }
    if (option.value != Value::None && present &&
        (option.value == Value::Needed || argv[*i + 1][0] != '-'))
        *value = argv[++*i];
    return true;
}

// One word of the command line at argv[*i]; *status is the exit status when the run ends here.
Next takeWord(Options& o, int argc, char** argv, int* i, int* status) {
    // Copied before optionValue moves *i past the value, so the message and matching use the
    // option word.
    const std::string word = argv[*i];
    *status = 2;
    // "--" ends option parsing even with nothing after it. With no child, optionsFit then needs no
    // --usb.
    if (word == "--") {
        if (*i + 1 < argc)
            o.child = &argv[*i + 1];
        return Next::Command;
    }
    if (word == "-h" || word == "--help") {
        fputs(kUsage, stdout);
        *status = 0;
        return Next::Exit;
    }
    for (const ProgramOption& option : kProgramOptions) {
        if (word != option.word)
            continue;
        std::string value;
        if (!optionValue(option, argc, argv, i, &value))
            return Next::Exit;
        // A refusal is printed alone, without the usage text, unlike a missing value or an unknown
        // word.
        const char* refusal = option.apply(o, value);
        if (refusal != nullptr)
            fprintf(stderr, "%s\n", refusal);
        return refusal == nullptr ? Next::Word : Next::Exit;
    }
    fprintf(stderr, "unknown argument %s\n%s", word.c_str(), kUsage);
    return Next::Exit;
}

// Options that need another: a transport always; a command and --also only with --usb;
// discovery, a port file and refused connections only with --tcp.
bool optionsFit(const Options& o) {
    // Fails without a message of its own; parseCommandLine prints the usage. For example, "--node
    // /dev/x --discovery" fails the last test because discovery needs tcp.
    if (o.transport.empty())
        return false;
    if ((o.child != nullptr || !o.extras.empty()) && o.transport != "usb")
        return false;
    // linkFault "silent" passes with any transport; only "refuse" needs tcp.
    return o.transport == "tcp" || (!o.discovery && o.portFile.empty() && o.linkFault != "refuse");
}

// The options of the command line; a status to exit with when the run ends here.
std::optional<int> parseCommandLine(int argc, char** argv, Options& o) {
    // takeWord may advance i past the value it took, so the ++ here moves to the next option word.
    for (int i = 1; i < argc; i++) {
        int status = 0;
        const Next next = takeWord(o, argc, argv, &i, &status);
        if (next == Next::Exit)
            return status;
        if (next == Next::Command)
            break;
    }
    if (!optionsFit(o)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Done after all words, when both --address and every --behind are known.
    for (const auto& entry : o.behind) {
        if (entry.first == o.config.address) {
            fprintf(stderr, "a module behind cannot have the router's own address %u\n",
                    o.config.address);
            return 2;
        }
    }
    // No status means the run goes on with the filled Options.
    return std::nullopt;
}

// The build and version an upgrade that writes flash leaves behind (--new-firmware).
bool applyNewFirmware(const Options& o, vmod::Network& network) {
    // Each entry changes only `next` in the current config of the matching loaders, keeping every
    // other upgrade setting. The init-capture copies the firmware into the callback. A false from
    // forModules is reported as no module at that address.
    for (const auto& [address, firmware] : o.newFirmware) {
        if (!vmodprogram::forModules(network, address, [&, f = firmware](vmod::UpgradeLoader& u) {
                vmod::UpgradeConfig c = u.config();
                c.next = f;
                u.setConfig(c);
            })) {
            fprintf(stderr, "--new-firmware: no module at address %u\n", address);
            return false;
        }
    }
    return true;
}

// The network behind the module, its streams and its upgrade loaders; false when an option
// names a module that is not there.
bool setUpNetwork(const Options& o, Simulation& s) {
    // Behind modules are added before the upgrade settings, --new-firmware and faults. Otherwise
    // those would find no module at a behind address and setUpNetwork would fail.
    s.network.setStreamInterval(o.streamMs);
    s.network.setFlood(o.floodRate);
    for (const auto& [address, serial] : o.behind) {
        vmod::DeviceConfig d;
        d.address = address;
        d.serialNumber = serial;
        s.network.addBehind(d);
        printf("module %u (serial %08X) behind it\n", address, serial);
    }
    // Its callback replaces the whole UpgradeConfig with o.upgrade, `next` included. That is why
    // applyNewFirmware runs after it and not before.
    s.network.configureUpgrades([&](vmod::UpgradeConfig& c) { c = o.upgrade; });
    if (!applyNewFirmware(o, s.network))
        return false;
    // The first bad fault ends setup, and main exits with 2.
    for (const std::string& f : o.faults) {
        if (!vmodprogram::addFault(f, s.network))
            return false;
    }
    // Silences only the module's output; discovery answers come from DiscoveryResponder.
    if (o.linkFault == "silent") {
        s.module.setSilent(true);
        printf("silent on its link\n");
    }
    return true;
}

// Written whole under another name first: a reader never sees half a number.
bool writePortFile(const std::string& path, unsigned port) {
    // A reader of path sees either no file or the whole number, because rename replaces the name
    // in one step.
    const std::string part = path + ".part";
    FILE* f = fopen(part.c_str(), "w");
    if (f == nullptr || fprintf(f, "%u\n", port) < 0 || fclose(f) != 0 ||
        rename(part.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "korvel-virtual-module: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Needs t.tcp, so it is called only from startTcp after the TCP transport exists; discovery
// answers carry that listening port.
void startDiscovery(const Options& o, Simulation& s) {
    vmod::DiscoveryOptions d;
    d.model = o.model;
    d.copies = o.discoveryCopies;
    if (!o.discoveryInterface.empty())
        d.interfaceAddress = o.discoveryInterface;
    vmodprogram::Transports& t = s.transports;
    t.discovery = std::make_unique<vmod::DiscoveryResponder>(s.module, t.tcp->port(), d);
    printf("answering discovery on UDP %u%s\n", t.discovery->port(),
           t.discovery->joined() ? "" : " (unicast only: group not joined)");
}

// atoi of where is cast to 16 bits, so 70000 becomes 4464. Port 0 picks a free port, and port()
// reports the one actually bound.
bool startTcp(const Options& o, Simulation& s) {
    vmodprogram::Transports& t = s.transports;
    t.tcp = std::make_unique<vmod::TcpTransport>(
        s.module, static_cast<uint16_t>(atoi(o.where.c_str())), o.listenAddress);
    printf("module %u (serial %08X) listening on %s:%u\n", o.config.address, o.config.serialNumber,
           o.listenAddress.c_str(), t.tcp->port());
    if (o.linkFault == "refuse") {
        // Refused before anyone learns the port.
        t.tcp->setRefusing(true);
        // Waits at most 100 × 10 ms = 1 s for listening() to turn false, then carries on whatever
        // its value.
        for (int i = 0; i < 100 && t.tcp->listening(); ++i)
            usleep(10000);
        printf("refusing every connection\n");
    }
    if (o.discovery)
        startDiscovery(o, s);
    // The port file comes last, after refusal and discovery are in place, so its appearance means
    // the whole TCP setup is done.
    return o.portFile.empty() || writePortFile(o.portFile, t.tcp->port());
}

void startNode(const Options& o, Simulation& s) {
    // The node name is built from the prefix and the starting serial number.
    const std::string node = vmod::PtyTransport::nodePath(o.where, o.config.serialNumber);
    vmodprogram::Transports& t = s.transports;
    t.pty = std::make_unique<vmod::PtyTransport>(s.module, vmod::PtyTransport::Kind::Node, node);
    t.pty->setNodePrefix(o.where); // after a restart, the node of the serial number then
    printf("module %u (serial %08X) at node %s\n", o.config.address, o.config.serialNumber,
           node.c_str());
}

// Both the link path and the pseudo-terminal's slave path are printed.
void startSerialPort(const Options& o, Simulation& s) {
    vmodprogram::Transports& t = s.transports;
    t.pty =
        std::make_unique<vmod::PtyTransport>(s.module, vmod::PtyTransport::Kind::Serial, o.where);
    printf("module %u (serial %08X) on serial port %s (%s)\n", o.config.address,
           o.config.serialNumber, o.where.c_str(), t.pty->slavePath().c_str());
}

// One more module on the bus (--also), with the first one's model and upgrade options.
void addNeighbour(const Options& o, const Extra& extra, const vmod::UsbOptions& usb,
                  Simulation& s) {
    // Copies the first module's config and device, replacing only the serial number. The address
    // and model stay, and the neighbour gets a Network of its own on the same bus.
    vmod::Config c = o.config;
    c.serialNumber = extra.serial;
    vmod::DeviceConfig d = o.device;
    d.serialNumber = extra.serial;
    // Only when --also gave BUILD:X.Y.Z; otherwise the first module's build and version stay.
    if (extra.firmware) {
        d.build = extra.firmware->first;
        d.version = extra.firmware->second;
    }
    vmodprogram::Transports& t = s.transports;
    // Uses the same UsbOptions, so the neighbour reports the same product ID and model.
    t.neighbours.push_back(std::make_unique<vmodprogram::Neighbour>(*t.bus, c, d, usb));
    vmod::Network& n = t.neighbours.back()->network;
    // Same order as setUpNetwork: the whole upgrade config first, then `next`. The forModules
    // result is ignored, because a neighbour has no behind modules, and faults are not applied.
    n.configureUpgrades([&](vmod::UpgradeConfig& u) { u = o.upgrade; });
    for (const auto& [address, firmware] : o.newFirmware)
        (void)vmodprogram::forModules(n, address, [&, f = firmware](vmod::UpgradeLoader& u) {
            vmod::UpgradeConfig uc = u.config();
            uc.next = f;
            u.setConfig(uc);
        });
    printf("module %u (serial %08X) on emulated USB %s\n", c.address, extra.serial,
           t.neighbours.back()->usb.devnode().c_str());
}

void startUsb(const Options& o, Simulation& s) {
    vmodprogram::Transports& t = s.transports;
    // The bus is made first; the first module's transport and every neighbour hang on it.
    t.bus = std::make_unique<vmod::UsbBus>();
    // Discovery takes the model from the low byte of the product ID.
    vmod::UsbOptions usb;
    usb.productId = o.model;
    t.usb = std::make_unique<vmod::UsbTransport>(*t.bus, s.module, usb);
    printf("module %u (serial %08X) on emulated USB %s; UMOCKDEV_DIR=%s\n", o.config.address,
           o.config.serialNumber, t.usb->devnode().c_str(), t.bus->rootDir().c_str());
    // Neighbours come after the first module's USB transport on the same bus.
    for (const Extra& extra : o.extras)
        addNeighbour(o, extra, usb, s);
}

// The transport the options chose; false (reported) when it cannot be made.
bool startTransport(const Options& o, Simulation& s) {
    // Transport constructors may throw; the message is printed and main exits with 1.
    try {
        if (o.transport == "tcp")
            return startTcp(o, s);
        // Only the use* functions set transport, and optionsFit refuses an empty one, so the final
        // else means usb.
        if (o.transport == "node")
            startNode(o, s);
        else if (o.transport == "serial-port")
            startSerialPort(o, s);
        else
            startUsb(o, s);
    } catch (const std::exception& e) {
        fprintf(stderr, "korvel-virtual-module: %s\n", e.what());
        return false;
    }
    return true;
}

// Commands from standard input until "quit", a signal, the end of the input (in a run without
// --for) or the end of --for.
void serveInput(long seconds, Simulation& s) {
    // Counts 200 ms per pass even when poll returns early. For example, --for 5 ends after 25
    // passes, sooner in wall time when input keeps arriving.
    long waitedMs = 0;
    std::string pending;
    bool input = true;
    while (!stopRequested && (seconds < 0 || waitedMs < seconds * 1000)) {
        // An fd of -1 makes poll ignore the entry, so after the end of input each pass is a 200 ms
        // wait until --for runs out.
        pollfd p = {input ? 0 : -1, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        waitedMs += 200; // coarse; only bounds the run
        // POLLHUP counts too, so a closed input reaches read, which returns 0.
        if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP)))
            continue;
        char buffer[256];
        ssize_t n = read(0, buffer, sizeof buffer);
        // End of input or a read error stops reading but does not end a run bounded by --for.
        if (n <= 0) {
            input = false;
            if (seconds < 0)
                break; // end of input ends an unbounded run
            continue;
        }
        // Bytes are gathered across reads and run one line at a time; text after the last newline
        // waits for more input.
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // A false from runInputLine stops the run at the next check of the loop; lines already
            // in pending still run first.
            if (!vmodprogram::runInputLine(line, s))
                stopRequested = 1;
        }
    }
}

// What the modules went through, for whoever reads the output afterwards.
void reportEnd(Simulation& s) {
    // The first module's stats, then the upgrade state of its network and of each neighbour's.
    vmodprogram::printStats(s.module);
    vmodprogram::printUpgrade(s.network);
    for (const auto& neighbour : s.transports.neighbours)
        vmodprogram::printUpgrade(neighbour->network);
}

} // namespace

int main(int argc, char** argv) {
    // Line by line even into a pipe: a test that kills a stuck run still sees how far it got.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    // Parsed before any handler is installed or anything is started, so a refusal exits without
    // side effects.
    if (const std::optional<int> status = parseCommandLine(argc, argv, options))
        return *status;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // Ignoring SIGPIPE makes a write to a closed socket or pipe fail with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    // Must come before the Simulation is built, since the device config is handed to it.
    options.device.model = options.model;
    Simulation simulation(options.config, options.device);
    // Status 2 for a setup refusal, as for a bad command line; 1 below for a transport that could
    // not start.
    if (!setUpNetwork(options, simulation))
        return 2;
    if (!startTransport(options, simulation))
        return 1;
    // Flushes what the module printed before a child that shares standard output starts writing.
    fflush(stdout);
    int status = 0;
    // The exit status is the child's, as the usage promises; otherwise it stays 0.
    if (options.child != nullptr)
        status = toolsupport::runOnEmulatedBus(options.child);
    else
        serveInput(options.seconds, simulation);
    // Runs after a child as well as after the input loop, so the stats always end the output.
    reportEnd(simulation);
    return status;
}
