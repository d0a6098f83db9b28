// Running a program on a simulator's emulated bus: the simulators that put devices on a bus of
// their own (korvel-virtual-module --usb, korvel-imx-rom --hid) run a COMMAND there and end with
// its status.
//
// runOnEmulatedBus is for a program's main thread, one run at a time: it takes SIGINT and SIGTERM
// over while the command runs and puts the handlers that were in place back afterwards.
#ifndef KORVEL_TOOLS_CHILDRUNNER_H
#define KORVEL_TOOLS_CHILDRUNNER_H

namespace toolsupport {

// Runs argv (argv[0] looked up on PATH; argv ends with a null pointer) with the umockdev preload
// first in LD_PRELOAD, after the ones already there, and waits for it. A SIGINT or SIGTERM that
// this process receives meanwhile is passed on to the command, which is still waited for, so it
// is never left behind. Returns the command's exit status, 128 + the number of the signal that
// ended it, 127 when it could not be started, or 1 when no process could be made.
int runOnEmulatedBus(char** argv);

} // namespace toolsupport

#endif
