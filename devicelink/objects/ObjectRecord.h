// The object layer's one answer for an object whose private record is missing.
//
// Link and EntityClass (and the entity classes built on it) keep their state in a private record
// that their constructor makes. When memory runs out there, the object exists without one, and
// every operation of it that returns aErr answers aErrMemory: the code of what went wrong, the
// same whichever operation meets it first. Each such operation makes this one check.
#ifndef KORVEL_OBJECTRECORD_H
#define KORVEL_OBJECTRECORD_H

#include "aError.h"

namespace Olvarin {
namespace Korvel {

// aErrNone when the record exists, aErrMemory when it does not.
template <typename Record> aErr checkRecord(const Record* record) {
    return record != nullptr ? aErrNone : aErrMemory;
}

} // namespace Korvel
} // namespace Olvarin

#endif
