// Built by a test that expects the build to fail: the library's internal headers are not on an
// application target's include path.
#include "aLinkManagerInternal.h"

int korvelInternalHeaderProbe() { return 0; }
