/*
 * Entry points for suites that need the umockdev preload or network namespaces before GoogleTest
 * runs; each returns an exit status without running tests when its precondition fails.
 */
#include "TestMain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace testmain {

bool umockdevPreloaded() {
    const char* preload = getenv("LD_PRELOAD");
    if (preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr)
        return true;
    fprintf(stderr, "umockdev preload missing: run under umockdev-wrapper\n");
    return false;
}

int runWithUmockdev(int argc, char** argv) {
    // Checked before InitGoogleTest, so a skipped suite parses no flags.
    if (!umockdevPreloaded())
        return 77;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

void preferPrivateHost() {
    if (!netns::enterPrivateHost())
        printf("note: no private network namespace, using the host's loopback interface\n");
}

int runBehindVethLinks(int argc, char** argv, const std::vector<netns::VethLink>& links,
                       netns::ModuleSide** side) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!netns::enterPrivateHost()) {
        printf("skipped: network namespaces cannot be made here\n");
        return 77;
    }
    netns::ModuleSide moduleSide;
    if (!moduleSide.create(links)) {
        printf("the veth links could not be set up\n");
        return 1;
    }
    *side = &moduleSide;
    const int status = RUN_ALL_TESTS();
    *side = nullptr;
    return status;
}

} // namespace testmain
