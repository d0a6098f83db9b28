// Scope helpers of the library: an owner of one packet and a hold of one aMutex, so that no
// packet is destroyed and no lock released by hand on some of a function's paths and forgotten
// on others. Internal to the library and its tests. (Standard mutexes are held with
// std::lock_guard / std::unique_lock.)
#ifndef KORVEL_ASCOPE_H
#define KORVEL_ASCOPE_H

#include "aMutex.h"
#include "aPacket.h"

#include <memory>

struct aPacketDeleter {
    void operator()(aPacket* packet) const { (void)aPacket_Destroy(&packet); }
};

// Owns one packet (or none) and destroys it when it goes out of scope. get() lends it out;
// release() hands it on to a new owner (a FIFO entry, a callback item).
typedef std::unique_ptr<aPacket, aPacketDeleter> aOwnedPacket;

// Holds an aMutex from construction to the end of the scope. A mutex that could not be taken (a
// null mutex, or one this thread holds already where the system detects that) is not held and
// not released: held() tells, result() gives aMutex_Lock's answer.
class aMutexHold {
  public:
    explicit aMutexHold(aMutexRef mutex) : mMutex(mutex), mResult(aMutex_Lock(mutex)) {}
    ~aMutexHold() {
        if (mResult == aErrNone)
            (void)aMutex_Unlock(mMutex);
    }
    aMutexHold(const aMutexHold&) = delete;
    aMutexHold& operator=(const aMutexHold&) = delete;

    bool held() const { return mResult == aErrNone; }
    aErr result() const { return mResult; }

  private:
    aMutexRef mMutex;
    aErr mResult;
};

#endif
