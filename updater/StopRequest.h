// A request to stop the running command, made by the signal handler of the command line
// (Ctrl-C, SIGTERM, SIGHUP) and polled by the long steps: the upgrade protocol before every
// request it sends, the reconnect waits of an update, and a server transfer in progress. A
// stopped step ends with aErrCancel (or a failed transfer) and its caller's failure path, so
// the store is left as a failure leaves it and the program still exits through main.
//
// Process-wide and lock-free: Request may be called from a signal handler, the others from any
// thread.
#ifndef KORVEL_STOPREQUEST_H
#define KORVEL_STOPREQUEST_H

class StopRequest {
  public:
    // Async-signal-safe.
    static void Request(int signalNumber);
    static bool Requested();
    // The signal that asked to stop; 0 when none did.
    static int Signal();
    // Forgets a request (for tests that run several commands in one process).
    static void Clear();
};

#endif
