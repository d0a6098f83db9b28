// Built by a test: an application source sees the library's public headers.
#include "Module.h"
#include "aLink.h"

int korvelPublicHeaderProbe() { return static_cast<int>(aErrNone); }
