/*
 * Wraps a pthread mutex with default attributes together with an optional name. Create comes
 * first, then lock, trylock and unlock, and Destroy nulls the caller's handle. pthread error codes
 * are turned into aErr values.
 */
#include "aMutex.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>

// Zero-initialised, so a null name leaves name empty; the buffer holds aMUTEX_MAX_NAME characters
// plus the terminator.
struct aMutex {
    pthread_mutex_t mutex;
    char name[aMUTEX_MAX_NAME + 1];
};

// A name that is too long is refused before allocation, and null gives an unnamed mutex.
aMutexRef aMutex_Create(const char* name) {
    if (name != nullptr && strnlen(name, aMUTEX_MAX_NAME + 1) > aMUTEX_MAX_NAME)
        return nullptr;
    aMutex* m = new (std::nothrow) aMutex{};
    if (m == nullptr)
        return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        delete m;
        return nullptr;
    }
    if (name != nullptr)
        strcpy(m->name, name);
    return m;
}

// A null handle gives the empty string.
const char* aMutex_Identifier(aMutexRef mutex) { return mutex != nullptr ? mutex->name : ""; }

// *mutex is nulled and the record freed even when pthread_mutex_destroy fails; only the returned
// code tells of the failure.
aErr aMutex_Destroy(aMutexRef* mutex) {
    if (mutex == nullptr || *mutex == nullptr)
        return aErrParam;
    aMutex* m = *mutex;
    *mutex = nullptr;
    int rc = pthread_mutex_destroy(&m->mutex);
    delete m;
    switch (rc) {
    case 0:
        return aErrNone;
    case EAGAIN:
        return aErrResource;
    case EBUSY:
        return aErrBusy;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_Lock(aMutexRef mutex) {
    if (mutex == nullptr)
        return aErrParam;
    switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0:
        return aErrNone;
    case EINVAL:
        return aErrParam;
    case EDEADLK:
        return aErrDuplicate;
    default:
        return aErrUnknown;
    }
}

// Returns aErrBusy instead of waiting when another holder has the lock.
aErr aMutex_TryLock(aMutexRef mutex) {
    if (mutex == nullptr)
        return aErrParam;
    switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0:
        return aErrNone;
    case EBUSY:
        return aErrBusy;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutexRef mutex) {
    if (mutex == nullptr)
        return aErrParam;
    switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0:
        return aErrNone;
    case EPERM:
        return aErrPermission;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}
