// main() of the suites that need more than GoogleTest before their tests run. Each returns the
// exit status for main: RUN_ALL_TESTS()'s, or 77 (skipped) where the suite cannot run here.
#ifndef KORVEL_TEST_TESTMAIN_H
#define KORVEL_TEST_TESTMAIN_H

#include <vector>

#include "NetworkNamespaces.h"

namespace testmain {

// Whether this process runs under the umockdev preload (umockdev-wrapper); says on standard
// error that it does not.
bool umockdevPreloaded();

// A suite of real USB or HID code against an emulated bus: skipped without the preload.
int runWithUmockdev(int argc, char** argv);

// Moves this process into a private network namespace where it can (call it before any thread is
// made); elsewhere says that the tests use the host's loopback interface.
void preferPrivateHost();

// A suite whose modules sit on the far side of veth links (netns::ModuleSide): this process
// moves into a private network namespace, makes the links and points *side at the module side
// while the tests run (null again afterwards). Skipped where namespaces cannot be made (no
// root); 1 when the links cannot be set up.
int runBehindVethLinks(int argc, char** argv, const std::vector<netns::VethLink>& links,
                       netns::ModuleSide** side);

} // namespace testmain

#endif
