/*
 * Starts build/Updater as a child process and lets a test poll its output, signal it, wait for it
 * or leave it to be killed, and checks what a module's store folder holds afterwards. Spawned
 * keeps the child's pid_ and status_. status_ stays -1 until wait() reaps the child, and once it
 * is set, signal(), wait() and the destructor leave the pid alone. out() and err() reread the
 * files the child writes to, so waitForOutput can poll them while it runs. storeFindings walks one
 * folder and hands ".settings" to settingsFindings and history files to historyFindings, joining
 * every finding into one text.
 */
#include "Spawn.h"

#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

Spawned::Spawned(const TempDir& store, std::vector<std::string> words) {
    // The executable path becomes argv[0], which execve also takes as the path to run; "-i store"
    // is appended, so the caller's words come before it.
    words.insert(words.begin(), UPDATER_EXE);
    words.insert(words.end(), {"-i", store.path()});
    // argv and envp point into the buffers of words and environment, so those vectors must stay
    // unchanged until execve; both live in this frame, which the child shares up to the exec.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Every inherited HOME is dropped and this one is put first, so the child sees exactly one
    // HOME, inside the store folder.
    std::vector<std::string> environment = {"HOME=" + store.file("home")};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "HOME=", 5) != 0)
            environment.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = files_.file("out"), err = files_.file("err");
    // Everything the child needs is made before the fork: it only opens, dups and execs.
    pid_ = fork();
    if (pid_ == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // Exit code 126 marks a failure to redirect the standard descriptors and 127 a failed
        // execve; wait() reports both as ordinary exit statuses.
        if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Spawned::~Spawned() {
    // Only a child that wait() has not reaped is killed, and waitpid then reaps it so that no
    // zombie is left behind.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Spawned::signal(int number) const {
    // The status_ guard keeps a pid that has already been reaped, and may have been reused, from
    // being signalled.
    if (pid_ > 0 && status_ < 0)
        kill(pid_, number);
}

int Spawned::wait(int seconds) {
    if (pid_ <= 0 || status_ >= 0)
        return status_;
    int raw = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pid_t done = 0;
    // Polls every 5 ms without blocking until the child ends or the deadline passes.
    while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Timeout: the child is killed and reaped with a blocking wait, so the result is 128 + 9 =
    // 137.
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
    }
    // Shell-style result: exit(1) gives 1, and death by SIGTERM (15) gives 128 + 15 = 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

bool Spawned::waitForOutput(const std::string& text, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The whole output file is reread on each pass.
        if (out().find(text) != std::string::npos)
            return true;
        siginfo_t info{};
        // waitid with WNOWAIT tests whether the child has ended without reaping it, so a later
        // wait() still gets its status. info is zeroed, and si_pid stays 0 while the child runs.
        // Once the child has ended, or the call fails, the output is checked one last time,
        // because the child may have written the text just before it ended.
        if (status_ >= 0 || waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Both read the whole file as it stands at the moment of the call.
std::string Spawned::out() const { return readFile(files_.file("out")); }
std::string Spawned::err() const { return readFile(files_.file("err")); }

namespace {

// Three rules. The text must end with a newline, so a cut last line is caught. Each line needs a
// non-empty key before '='. Some line must start with "CREATED_TIME=". For example, "=x\nA" gives
// only the unended finding, while "=x\n" gives the no-key finding and the missing CREATED_TIME
// finding.
std::string settingsFindings(const std::string& text) {
    if (text.empty() || text.back() != '\n')
        return "unended or empty .settings: [" + text + "]\n";
    std::istringstream lines(text);
    std::string findings;
    bool created = false;
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // eq == 0 is a line such as "=value", whose key is empty.
        if (eq == std::string::npos || eq == 0)
            findings += ".settings line without a key: [" + line + "]\n";
        // rfind with position 0 can only match at the start, so this is a prefix test.
        created = created || line.rfind("CREATED_TIME=", 0) == 0;
    }
    if (!created)
        findings += ".settings without CREATED_TIME: [" + text + "]\n";
    return findings;
}

} // namespace

std::string historyFindings(const std::string& text, bool cutAllowed, size_t* records) {
    std::string findings;
    size_t whole = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off (the third argument), bad JSON gives a discarded value, which is not
        // an object and so counts as a cut line.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        const bool ok = record.is_object() && record.value("time", "") != "" &&
                        record.value("event", "") != "" && record.value("result", "") != "" &&
                        record.value("command", "") != "";
        // An empty line in the middle of the text is not a whole record either.
        if (ok)
            ++whole;
        else if (!cutAllowed)
            findings += "history line that is not a whole record: [" + line + "]\n";
    }
    // Whole records are counted even when cut lines are reported.
    if (records != nullptr)
        *records = whole;
    return findings;
}

std::string storeFindings(const std::string& folder, const std::map<uint32_t, std::string>& images,
                          bool temporariesAllowed, bool cutHistoryAllowed) {
    std::string findings;
    // A folder that does not exist yields no findings at all.
    if (!fs::exists(folder))
        return findings;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name == ".settings") {
            findings += settingsFindings(readFile(entry.path()));
        } else if (name == ".history" || name == ".history.1") {
            findings += historyFindings(readFile(entry.path()), cutHistoryAllowed, nullptr);
        } else if (name.find(".tmp-") != std::string::npos && name[0] == '.') {
            if (!temporariesAllowed)
                findings += "temporary file left: " + name + "\n";
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".bird") == 0) {
            // stoul reads the leading digits and stops at the dot, so "1003.bird" gives 1003. A
            // name with no leading digit makes stoul throw std::invalid_argument.
            const uint32_t build = static_cast<uint32_t>(std::stoul(name));
            auto image = images.find(build);
            if (image == images.end())
                findings += "unknown build file: " + name + "\n";
            else if (readFile(entry.path()) != image->second)
                findings += "build file not whole: " + name + " (" +
                            std::to_string(fs::file_size(entry.path())) + " bytes)\n";
        } else {
            // Every name that fits none of the cases above is a finding, including ".history.2" or
            // a stray folder.
            findings += "unexpected entry: " + name + "\n";
        }
    }
    return findings;
}
