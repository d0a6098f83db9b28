// The korvel-virtual-module program around the simulator library: the modules and transports one
// run sets up (main.cpp) and the commands it takes on standard input (ProgramInput.cpp). All of
// it runs on the program's main thread; the simulator's own threads stay inside the library.
#ifndef KORVEL_VMOD_PROGRAM_H
#define KORVEL_VMOD_PROGRAM_H

#include "DiscoveryResponder.h"
#include "Network.h"
#include "PtyTransport.h"
#include "TcpTransport.h"
#include "UsbTransport.h"
#include "VirtualModule.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vmodprogram {

// Another module on the emulated bus (--also).
struct Neighbour {
    Neighbour(vmod::UsbBus& bus, const vmod::Config& config, const vmod::DeviceConfig& device,
              const vmod::UsbOptions& usbOptions)
        : module(config), network(module, device), usb(bus, module, usbOptions) {}
    vmod::Module module;
    vmod::Network network;
    vmod::UsbTransport usb;
};

// The transport the run chose (one of tcp, pty and usb), with what belongs to it.
struct Transports {
    std::unique_ptr<vmod::TcpTransport> tcp;
    std::unique_ptr<vmod::DiscoveryResponder> discovery;
    std::unique_ptr<vmod::PtyTransport> pty;
    std::unique_ptr<vmod::UsbBus> bus;
    std::unique_ptr<vmod::UsbTransport> usb;
    std::vector<std::unique_ptr<Neighbour>> neighbours; // before the bus they sit on goes
};

// One run's modules: the module on the link, the network it answers for and the transports.
// Members go in reverse order: the transports before the network and the module they serve.
struct Simulation {
    Simulation(const vmod::Config& config, const vmod::DeviceConfig& device)
        : module(config), network(module, device) {}
    vmod::Module module;
    vmod::Network network;
    Transports transports;
};

// Carries out one line of standard input (see the usage text); false when it is "quit". A line
// that is no command for this transport is reported on standard error.
bool runInputLine(const std::string& line, Simulation& simulation);

// The reports of "stats" and "upgrade", on standard output.
void printStats(const vmod::Module& module);
void printUpgrade(vmod::Network& network);

// "[A=]REST": the even module address A (0 when there is none) and REST. False when A is no even
// address from 2 to 254.
bool splitAddress(const std::string& text, uint8_t& address, std::string& rest);

// Applies change to the upgrade loader of the module at address, or of every module (0); false
// when there is no module at that address.
bool forModules(vmod::Network& network, uint8_t address,
                const std::function<void(vmod::UpgradeLoader&)>& change);

// Adds the fault "[A=]SPEC" to the upgrade loader of the module at A, or of every module;
// reports a bad one on standard error and returns false.
bool addFault(const std::string& text, vmod::Network& network);

} // namespace vmodprogram

#endif
