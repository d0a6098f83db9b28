#include "ChildRunner.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Shared with the signal handler, which may run on any thread that does not block the signal:
// lock-free atomics are safe there. The handler records the signal before it reads the pid and
// the runner stores the pid before it reads the signal, so one of the two passes it on.
std::atomic<pid_t> runningChild{0};
std::atomic<int> lastSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void passOn(int signal) {
    lastSignal = signal;
    const pid_t child = runningChild;
    if (child > 0)
        kill(child, signal);
}

// This process's environment with the umockdev preload first in LD_PRELOAD. Made before the
// fork: between fork and exec the child of a threaded process may only make async-signal-safe
// calls, which setenv is not.
std::vector<std::string> commandEnvironment() {
    std::string preload = "LD_PRELOAD=libumockdev-preload.so.0";
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* old = *e;
        if (strncmp(old, "LD_PRELOAD=", 11) != 0)
            entries.emplace_back(old);
        else if (old[11] != '\0' && strstr(old, "libumockdev-preload") == nullptr)
            preload += std::string(":") + (old + 11);
    }
    entries.push_back(preload);
    return entries;
}

void say(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

// In the forked child: default dispositions and the mask from before, then the command.
[[noreturn]] void startCommand(char** argv, char** environment, const sigset_t& mask) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    execvpe(argv[0], argv, environment);
    const char* why = strerrordesc_np(errno);
    say(argv[0]);
    say(": ");
    say(why != nullptr ? why : "cannot be run");
    say("\n");
    _exit(127);
}

int exitStatus(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

} // namespace

namespace toolsupport {

int runOnEmulatedBus(char** argv) {
    std::vector<std::string> entries = commandEnvironment();
    std::vector<char*> environment;
    for (std::string& entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    // Blocked across fork so that the child never runs the handler; one that arrives meanwhile
    // is taken when the mask is restored, with the pid known.
    sigset_t stopping, before;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, &before);
    lastSignal = 0;
    struct sigaction passing = {}, oldInt = {}, oldTerm = {};
    passing.sa_handler = passOn;
    sigemptyset(&passing.sa_mask);
    passing.sa_flags = SA_RESTART;
    sigaction(SIGINT, &passing, &oldInt);
    sigaction(SIGTERM, &passing, &oldTerm);

    const pid_t child = fork();
    if (child == 0)
        startCommand(argv, environment.data(), before);
    if (child < 0)
        perror("fork");
    runningChild = child > 0 ? child : 0;
    // A signal taken by another thread before the pid was known is passed on here.
    if (child > 0 && lastSignal != 0)
        kill(child, lastSignal);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const int status = child > 0 ? exitStatus(child) : 1;
    runningChild = 0;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return status;
}

} // namespace toolsupport
