// korvel-virtual-module: a virtual Korvel module on TCP, a pseudo-terminal or emulated USB.
#include "DiscoveryResponder.h"
#include "Network.h"
#include "PtyTransport.h"
#include "TcpTransport.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t _stopRequested = 0;

void _onSignal(int) { _stopRequested = 1; }

const char* const _usage =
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

// Another module on the emulated bus (--also).
struct _Neighbour {
    _Neighbour(vmod::UsbBus& bus, const vmod::Config& config, const vmod::DeviceConfig& device,
               const vmod::UsbOptions& usbOptions)
        : module(config), network(module, device), usb(bus, module, usbOptions) {}
    vmod::Module module;
    vmod::Network network;
    vmod::UsbTransport usb;
};

struct _Extra {
    uint32_t serial = 0;
    std::optional<std::pair<uint32_t, uint32_t>> firmware; // build, packed version
};

struct _Transports {
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
    std::unique_ptr<vmod::PtyTransport> pty;
    std::unique_ptr<vmod::UsbBus> bus;
    std::unique_ptr<vmod::UsbTransport> usb;
    std::vector<std::unique_ptr<_Neighbour>> neighbours; // before the bus they sit on goes
};

void _printStats(const vmod::Module& m) {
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

// "[A=]REST": the address A (0 when none) and REST.
bool _splitAddress(const std::string& text, uint8_t& address, std::string& rest) {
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

// Applies `change` to the upgrade loader of the module at `address`, or of every module (0).
bool _forModules(vmod::Network& n, uint8_t address,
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

bool _addFault(const std::string& text, vmod::Network& n) {
    uint8_t address = 0;
    std::string rest, why;
    vmod::Fault fault;
    if (!_splitAddress(text, address, rest) || !vmod::parseFault(rest, fault, &why)) {
        fprintf(stderr, "bad fault %s: %s\n", text.c_str(),
                why.empty() ? "A= needs an even module address" : why.c_str());
        return false;
    }
    if (!_forModules(n, address, [&](vmod::UpgradeLoader& u) { u.addFault(fault); })) {
        fprintf(stderr, "no module at address %u\n", address);
        return false;
    }
    return true;
}

std::string _versionText(uint32_t v) {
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

void _printUpgrade(vmod::Network& n) {
    n.forEachDevice([](vmod::Device& d) {
        const vmod::UpgradeLoader& u = d.upgrade();
        const vmod::Firmware f = u.firmware();
        printf("module %u: serial %08X, %s, build %u, version %s, restarts %u\n", d.address(),
               u.serialNumber(), vmod::phaseName(u.phase()), f.build,
               _versionText(f.version).c_str(), u.restarts());
        for (const auto& [address, bytes] : u.flash()) {
            uint32_t sum = 0;
            for (uint8_t b : bytes)
                sum += b;
            printf("  flash %08X: %zu bytes, byte sum %08X\n", address, bytes.size(), sum);
        }
    });
    fflush(stdout);
}

void _printTrace(vmod::Network& n, uint8_t address) {
    vmod::Device* d = n.device(address);
    if (d == nullptr) {
        fprintf(stderr, "no module at address %u\n", address);
        return;
    }
    for (const vmod::TraceEntry& e : d->upgrade().trace()) {
        const char* kind = e.kind == vmod::TraceEntry::Kind::Request   ? "<-"
                           : e.kind == vmod::TraceEntry::Kind::Reply   ? "->"
                           : e.kind == vmod::TraceEntry::Kind::Restart ? "restart"
                                                                       : "drop";
        printf("%-16s %s", vmod::phaseName(e.phase), kind);
        for (uint8_t b : e.data)
            printf(" %02X", b);
        printf("\n");
    }
    fflush(stdout);
}

// One command line; returns false for quit.
bool _command(const std::string& line, vmod::Module& m, vmod::Network& n, _Transports& t) {
    std::istringstream in(line);
    std::string word, arg;
    unsigned long number = 0;
    in >> word >> arg;
    bool hasNumber = false;
    if (!arg.empty()) {
        char* end = nullptr;
        number = strtoul(arg.c_str(), &end, 0);
        hasNumber = end && *end == '\0';
    }
    std::string third;
    in >> third;
    auto ep = [&] { return arg == "in" ? vmod::Endpoint::In : vmod::Endpoint::Out; };
    if (word.empty()) {
    } else if (word == "quit") {
        return false;
    } else if (word == "silent" && (arg == "on" || arg == "off")) {
        m.setSilent(arg == "on");
    } else if (word == "garbage") {
        m.sendGarbage(hasNumber ? number : 16);
    } else if (word == "odd") {
        m.sendOddAddress();
    } else if (word == "heartbeat" && hasNumber) {
        m.sendHeartbeat(static_cast<uint8_t>(number));
    } else if (word == "stats") {
        _printStats(m);
    } else if (word == "samples") {
        n.emitSamples();
    } else if (word == "stream" && hasNumber) {
        n.setStreamInterval(static_cast<uint32_t>(number));
    } else if (word == "flood" && hasNumber) {
        n.setFlood(static_cast<uint32_t>(number));
    } else if (word == "error" && hasNumber && !third.empty()) {
        std::string code;
        in >> code;
        n.router().failOption(static_cast<uint8_t>(number),
                              static_cast<uint8_t>(strtoul(third.c_str(), nullptr, 0)),
                              static_cast<uint8_t>(strtoul(code.c_str(), nullptr, 0)));
    } else if (word == "fault" && !arg.empty()) {
        _addFault(arg, n);
    } else if (word == "faults" && arg == "clear") {
        n.clearFaults();
    } else if (word == "upgrade") {
        _printUpgrade(n);
    } else if (word == "trace") {
        _printTrace(n, hasNumber ? static_cast<uint8_t>(number) : m.config().address);
    } else if (t.usb && word == "stall" && (arg == "in" || arg == "out")) {
        t.usb->stall(ep());
    } else if (t.usb && word == "fail" && (arg == "in" || arg == "out")) {
        t.usb->failTransfers(
            ep(), third.empty() ? 1u : static_cast<unsigned>(strtoul(third.c_str(), nullptr, 0)));
    } else if (t.usb && word == "disconnect") {
        t.usb->disconnect();
    } else if (t.usb && word == "reconnect") {
        t.usb->reconnect();
    } else if (t.tcp && word == "close") {
        t.tcp->closeConnection();
    } else if (t.tcp && word == "reset") {
        t.tcp->resetConnection();
    } else if (t.pty && word == "hangup") {
        t.pty->hangUp();
    } else if (t.pty && word == "reopen") {
        t.pty->reopen();
    } else {
        fprintf(stderr, "unknown command for this transport: %s\n", line.c_str());
    }
    return true;
}

int _runChild(char** argv) {
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old && *old && !strstr(old, "libumockdev-preload"))
        preload += std::string(":") + old;
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
        if (_stopRequested)
            kill(pid, SIGTERM);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

int main(int argc, char** argv) {
    // Line by line even into a pipe: a test that kills a stuck run still sees how far it got.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vmod::Config config;
    config.heartbeatMs = 1000;
    std::string transport, where;
    long seconds = -1;
    uint32_t streamMs = 0;
    uint32_t floodRate = 0;
    uint8_t model = 13;
    std::vector<std::pair<uint8_t, uint32_t>> behind;
    char** child = nullptr;
    vmod::DeviceConfig device;
    vmod::UpgradeConfig upgrade;
    std::vector<std::pair<uint8_t, vmod::Firmware>> newFirmware;
    std::vector<std::string> faults;
    std::string portFile, listenAddress = "127.0.0.1", discoveryInterface;
    bool discovery = false;
    std::vector<_Extra> extras;
    unsigned discoveryCopies = 1;
    std::string linkFault;
    auto fail = [](const std::string& why) {
        fprintf(stderr, "%s\n", why.c_str());
        exit(2);
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs %s\n%s", a.c_str(), what, _usage);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--address") {
            unsigned long v = strtoul(value("a number").c_str(), nullptr, 0);
            if (v == 0 || v > 254 || (v & 1)) {
                fprintf(stderr, "the address must be even, 2 to 254\n");
                return 2;
            }
            config.address = static_cast<uint8_t>(v);
        } else if (a == "--serial") {
            config.serialNumber =
                static_cast<uint32_t>(strtoul(value("a hex number").c_str(), nullptr, 16));
        } else if (a == "--heartbeat") {
            config.heartbeatMs =
                static_cast<uint32_t>(strtoul(value("milliseconds").c_str(), nullptr, 0));
        } else if (a == "--model") {
            model = static_cast<uint8_t>(strtoul(value("a number").c_str(), nullptr, 0));
        } else if (a == "--behind") {
            std::string v = value("ADDRESS:SERIAL");
            size_t colon = v.find(':');
            unsigned long address = strtoul(v.c_str(), nullptr, 0);
            if (colon == std::string::npos || address == 0 || address > 254 || (address & 1)) {
                fprintf(stderr,
                        "--behind needs an even address 2 to 254 and a serial number: A:HEX\n");
                return 2;
            }
            behind.emplace_back(static_cast<uint8_t>(address),
                                static_cast<uint32_t>(strtoul(v.c_str() + colon + 1, nullptr, 16)));
        } else if (a == "--build") {
            device.build = static_cast<uint32_t>(strtoul(value("a number").c_str(), nullptr, 0));
        } else if (a == "--version") {
            if (!vmod::parseVersion(value("X.Y.Z"), device.version))
                fail("--version needs X.Y.Z, each 0 to 255");
        } else if (a == "--new-firmware") {
            uint8_t address = 0;
            std::string rest;
            vmod::Firmware f;
            const std::string v = value("[A=]BUILD:X.Y.Z");
            size_t colon = 0;
            if (!_splitAddress(v, address, rest) || (colon = rest.find(':')) == std::string::npos ||
                !vmod::parseVersion(rest.substr(colon + 1), f.version))
                fail("--new-firmware needs [A=]BUILD:X.Y.Z");
            f.build = static_cast<uint32_t>(strtoul(rest.c_str(), nullptr, 10));
            newFirmware.emplace_back(address, f);
        } else if (a == "--block-size") {
            unsigned long v = strtoul(value("a number").c_str(), nullptr, 0);
            if (v == 0 || v > 65535)
                fail("--block-size needs 1 to 65535");
            upgrade.blockSize = static_cast<uint16_t>(v);
        } else if (a == "--load-base") {
            upgrade.loadBase =
                static_cast<uint32_t>(strtoul(value("a hex number").c_str(), nullptr, 16));
        } else if (a == "--restart-ms") {
            upgrade.restartMs =
                static_cast<uint32_t>(strtoul(value("milliseconds").c_str(), nullptr, 0));
        } else if (a == "--load-restart-ms" || a == "--reboot-restart-ms") {
            const auto ms =
                static_cast<uint32_t>(strtoul(value("milliseconds").c_str(), nullptr, 0));
            (a == "--load-restart-ms" ? upgrade.loadRestartMs : upgrade.rebootRestartMs) = ms;
        } else if (a == "--flood") {
            floodRate =
                static_cast<uint32_t>(strtoul(value("packets a second").c_str(), nullptr, 0));
        } else if (a == "--load-start") {
            const std::string v = value("announce, reply, silent or stay");
            if (v == "announce")
                upgrade.loadStart = vmod::LoadStart::Announce;
            else if (v == "reply")
                upgrade.loadStart = vmod::LoadStart::Reply;
            else if (v == "silent")
                upgrade.loadStart = vmod::LoadStart::Silent;
            else if (v == "stay")
                upgrade.loadStart = vmod::LoadStart::Stay;
            else
                fail("--load-start needs announce, reply, silent or stay");
        } else if (a == "--placeholder-serial") {
            upgrade.placeholderSerial = true;
        } else if (a == "--fault") {
            faults.push_back(value("[A=]STEP:ACTION[:NTH[:TIMES]]"));
        } else if (a == "--port-file") {
            portFile = value("a path");
        } else if (a == "--listen") {
            listenAddress = value("an IPv4 address");
        } else if (a == "--discovery") {
            discovery = true;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                discoveryInterface = argv[++i];
        } else if (a == "--discovery-copies") {
            discoveryCopies = static_cast<unsigned>(strtoul(value("a number").c_str(), nullptr, 0));
        } else if (a == "--link") {
            linkFault = value("refuse or silent");
            if (linkFault != "refuse" && linkFault != "silent")
                fail("--link needs refuse or silent");
        } else if (a == "--stream") {
            streamMs = static_cast<uint32_t>(strtoul(value("milliseconds").c_str(), nullptr, 0));
        } else if (a == "--for") {
            seconds = strtol(value("seconds").c_str(), nullptr, 0);
        } else if (a == "--tcp") {
            transport = "tcp";
            if (i + 1 < argc && argv[i + 1][0] != '-')
                where = argv[++i];
        } else if (a == "--node" || a == "--serial-port") {
            transport = a.substr(2);
            where = value("a path");
        } else if (a == "--usb") {
            transport = "usb";
        } else if (a == "--also") {
            const std::string v = value("HEX[:BUILD:X.Y.Z]");
            _Extra extra;
            extra.serial = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 16));
            const size_t colon = v.find(':');
            if (colon != std::string::npos) {
                const size_t second = v.find(':', colon + 1);
                uint32_t version = 0;
                if (second == std::string::npos ||
                    !vmod::parseVersion(v.substr(second + 1), version))
                    fail("--also needs HEX or HEX:BUILD:X.Y.Z");
                extra.firmware = std::make_pair(
                    static_cast<uint32_t>(strtoul(v.c_str() + colon + 1, nullptr, 10)), version);
            }
            if (extra.serial == 0)
                fail("--also needs a serial number other than 0");
            extras.push_back(extra);
        } else if (a == "--") {
            if (i + 1 < argc)
                child = &argv[i + 1];
            break;
        } else if (a == "-h" || a == "--help") {
            fputs(_usage, stdout);
            return 0;
        } else {
            fprintf(stderr, "unknown argument %s\n%s", a.c_str(), _usage);
            return 2;
        }
    }
    if (transport.empty() || ((child || !extras.empty()) && transport != "usb") ||
        (transport != "tcp" && (discovery || !portFile.empty() || linkFault == "refuse"))) {
        fputs(_usage, stderr);
        return 2;
    }

    signal(SIGINT, _onSignal);
    signal(SIGTERM, _onSignal);
    signal(SIGPIPE, SIG_IGN);

    for (const auto& entry : behind) {
        if (entry.first == config.address) {
            fprintf(stderr, "a module behind cannot have the router's own address %u\n",
                    config.address);
            return 2;
        }
    }
    vmod::Module module(config);
    device.model = model;
    vmod::Network network(module, device);
    network.setStreamInterval(streamMs);
    network.setFlood(floodRate);
    for (const auto& [address, serial] : behind) {
        vmod::DeviceConfig d;
        d.address = address;
        d.serialNumber = serial;
        network.addBehind(d);
        printf("module %u (serial %08X) behind it\n", address, serial);
    }
    network.configureUpgrades([&](vmod::UpgradeConfig& c) { c = upgrade; });
    for (const auto& [address, firmware] : newFirmware) {
        if (!_forModules(network, address, [&, f = firmware](vmod::UpgradeLoader& u) {
                vmod::UpgradeConfig c = u.config();
                c.next = f;
                u.setConfig(c);
            }))
            fail("--new-firmware: no module at address " + std::to_string(address));
    }
    for (const std::string& f : faults) {
        if (!_addFault(f, network))
            return 2;
    }
    if (linkFault == "silent") {
        module.setSilent(true);
        printf("silent on its link\n");
    }
    _Transports t;
    try {
        if (transport == "tcp") {
            t.tcp = std::make_unique<vmod::TcpTransport>(
                module, static_cast<uint16_t>(atoi(where.c_str())), listenAddress);
            printf("module %u (serial %08X) listening on %s:%u\n", config.address,
                   config.serialNumber, listenAddress.c_str(), t.tcp->port());
            if (linkFault == "refuse") {
                // Refused before anyone learns the port.
                t.tcp->setRefusing(true);
                for (int i = 0; i < 100 && t.tcp->listening(); ++i)
                    usleep(10000);
                printf("refusing every connection\n");
            }
            if (discovery) {
                vmod::DiscoveryOptions d;
                d.model = model;
                d.copies = discoveryCopies;
                if (!discoveryInterface.empty())
                    d.interfaceAddress = discoveryInterface;
                t.discovery = std::make_unique<vmod::DiscoveryResponder>(module, t.tcp->port(), d);
                printf("answering discovery on UDP %u%s\n", t.discovery->port(),
                       t.discovery->joined() ? "" : " (unicast only: group not joined)");
            }
            if (!portFile.empty()) {
                // Written whole under another name first: a reader never sees half a number.
                const std::string part = portFile + ".part";
                FILE* f = fopen(part.c_str(), "w");
                if (f == nullptr || fprintf(f, "%u\n", t.tcp->port()) < 0 || fclose(f) != 0 ||
                    rename(part.c_str(), portFile.c_str()) != 0) {
                    fprintf(stderr, "korvel-virtual-module: cannot write %s\n", portFile.c_str());
                    return 1;
                }
            }
        } else if (transport == "node") {
            std::string node = vmod::PtyTransport::nodePath(where, config.serialNumber);
            t.pty =
                std::make_unique<vmod::PtyTransport>(module, vmod::PtyTransport::Kind::Node, node);
            t.pty->setNodePrefix(where); // after a restart, the node of the serial number then
            printf("module %u (serial %08X) at node %s\n", config.address, config.serialNumber,
                   node.c_str());
        } else if (transport == "serial-port") {
            t.pty = std::make_unique<vmod::PtyTransport>(module, vmod::PtyTransport::Kind::Serial,
                                                         where);
            printf("module %u (serial %08X) on serial port %s (%s)\n", config.address,
                   config.serialNumber, where.c_str(), t.pty->slavePath().c_str());
        } else {
            t.bus = std::make_unique<vmod::UsbBus>();
            // Discovery takes the model from the low byte of the product ID.
            vmod::UsbOptions usb;
            usb.productId = model;
            t.usb = std::make_unique<vmod::UsbTransport>(*t.bus, module, usb);
            printf("module %u (serial %08X) on emulated USB %s; UMOCKDEV_DIR=%s\n", config.address,
                   config.serialNumber, t.usb->devnode().c_str(), t.bus->rootDir().c_str());
            for (const _Extra& extra : extras) {
                vmod::Config c = config;
                c.serialNumber = extra.serial;
                vmod::DeviceConfig d = device;
                d.serialNumber = extra.serial;
                if (extra.firmware) {
                    d.build = extra.firmware->first;
                    d.version = extra.firmware->second;
                }
                t.neighbours.push_back(std::make_unique<_Neighbour>(*t.bus, c, d, usb));
                vmod::Network& n = t.neighbours.back()->network;
                n.configureUpgrades([&](vmod::UpgradeConfig& u) { u = upgrade; });
                for (const auto& [address, firmware] : newFirmware)
                    (void)_forModules(n, address, [&, f = firmware](vmod::UpgradeLoader& u) {
                        vmod::UpgradeConfig uc = u.config();
                        uc.next = f;
                        u.setConfig(uc);
                    });
                printf("module %u (serial %08X) on emulated USB %s\n", c.address, extra.serial,
                       t.neighbours.back()->usb.devnode().c_str());
            }
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "korvel-virtual-module: %s\n", e.what());
        return 1;
    }
    fflush(stdout);

    int status = 0;
    if (child) {
        status = _runChild(child);
    } else {
        long waitedMs = 0;
        std::string pending;
        bool input = true;
        while (!_stopRequested && (seconds < 0 || waitedMs < seconds * 1000)) {
            pollfd p = {input ? 0 : -1, POLLIN, 0};
            int ready = poll(&p, 1, 200);
            waitedMs += 200; // coarse; only bounds the run
            if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[256];
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                input = false;
                if (seconds < 0)
                    break; // end of input ends an unbounded run
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!_command(line, module, network, t))
                    _stopRequested = 1;
            }
        }
    }
    _printStats(module);
    _printUpgrade(network);
    for (const auto& neighbour : t.neighbours)
        _printUpgrade(neighbour->network);
    return status;
}
