/*
 * Serialises changes to czmq's single beacon interface with one process-wide lock that records its
 * owning thread, kept in a state object built on first use. Every lock-taking entry point goes
 * through sLock, which refuses a second take by the holder and otherwise blocks until the lock is
 * free; sUnlock does nothing for a thread that is not the holder. The set functions check the text
 * before locking, optionally save czmq's current interface as the backup, then call
 * zsys_set_interface; restoreAndUnlock writes the backup back before releasing. Returned texts are
 * copied into a per-thread string by sCopy.
 */
#include "zBeaconInterface.h"

#include "aCzmq.h"
#include "aDebugging.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The interface lock with its owner, so that a second lock from the owner is refused and a
// stray unlock is harmless.
struct sInterfaceLock {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::thread::id owner;
    std::string backup;

    sInterfaceLock() { backup.reserve(100); }
};

sInterfaceLock& sState() {
    // Runs on every access, not only before the state is first built.
    aCzmq_Prepare();
    static sInterfaceLock state;
    return state;
}

bool sLock() {
    sInterfaceLock& state = sState();
    std::unique_lock<std::mutex> guard(state.mutex);
    // Refusing here keeps a holder from waiting on itself at the wait below, which could never end
    // because only the holder clears held.
    if (state.held && state.owner == std::this_thread::get_id()) {
        aTRACE(aDEBUG_BEACON, "lock already held by this thread");
        return false;
    }
    // The predicate form rechecks held after every wake-up, and the mutex is released while
    // waiting.
    state.released.wait(guard, [&] { return !state.held; });
    state.held = true;
    state.owner = std::this_thread::get_id();
    return true;
}

bool sHeldByMe() {
    sInterfaceLock& state = sState();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.held && state.owner == std::this_thread::get_id();
}

void sUnlock() {
    sInterfaceLock& state = sState();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (!state.held || state.owner != std::this_thread::get_id())
            return;
        state.held = false;
        state.owner = std::thread::id();
    }
    // Notifying after the guard is gone; one waiter is enough because only one can set held again.
    state.released.notify_one();
}

bool sValidInterface(const char* interface) {
    if (!interface)
        return false;
    in_addr address{};
    return interface[0] == '\0' || strcmp(interface, "*") == 0 ||
           inet_pton(AF_INET, interface, &address) == 1;
}

const char* sCopy(const char* text) {
    // One buffer per thread: a returned pointer stays valid until the same thread copies again;
    // null becomes "".
    thread_local std::string copy;
    copy = text ? text : "";
    return copy.c_str();
}

bool sSetAndLock(const char* interface, bool backup) {
    // The text is checked before locking, so an invalid text never takes the lock, and a refused
    // lock leaves the interface unchanged.
    if (!sValidInterface(interface) || !sLock())
        return false;
    if (backup) {
        sInterfaceLock& state = sState();
        std::lock_guard<std::mutex> guard(state.mutex);
        state.backup = zsys_interface();
    }
    zsys_set_interface(interface);
    aTRACE(aDEBUG_BEACON, "beacon interface \"%s\"", interface);
    return true;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* interface) { return sSetAndLock(interface, false); }

bool zBeaconInterface_backupSetAndLock(const char* interface) {
    return sSetAndLock(interface, true);
}

void zBeaconInterface_unlock() { sUnlock(); }

void zBeaconInterface_restoreAndUnlock() {
    if (!sHeldByMe())
        return;
    // Only the holder changes the backup, so reading it here needs no further guard.
    const std::string& backup = sState().backup;
    zsys_set_interface(backup.c_str());
    aTRACE(aDEBUG_BEACON, "beacon interface restored to \"%s\"", backup.c_str());
    sUnlock();
}

const char* zBeaconInterface_get() {
    aCzmq_Prepare();
    return sCopy(zsys_interface());
}

const char* zBeaconInterface_getAndLock() { return sLock() ? sCopy(zsys_interface()) : nullptr; }

const char* zBeaconInterface_getBackup() {
    sInterfaceLock& state = sState();
    std::lock_guard<std::mutex> guard(state.mutex);
    return sCopy(state.backup.c_str());
}

const char* zBeaconInterface_getBackupAndLock() {
    // getBackup takes the state mutex again only after sLock has released it, so this does not
    // deadlock.
    return sLock() ? zBeaconInterface_getBackup() : nullptr;
}
