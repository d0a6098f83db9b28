#include "aCzmq.h"

#include "aLinkManagerInternal.h"

#include <czmq.h>

#include <cstdlib>
#include <mutex>

namespace {

// czmq closes every socket still open when its library is unloaded at exit, under the threads
// of links that still use them (an actor then aborts the process on its closed pipe). czmq
// registers that step with atexit when it initialises; handlers run in reverse order, so
// registering ours after czmq's closes the open links first.
void sCloseLinksAtExit() { aLink_CloseAll(); }

} // namespace

void aCzmq_Prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        (void)zsys_init();
        (void)std::atexit(sCloseLinksAtExit);
    });
}
