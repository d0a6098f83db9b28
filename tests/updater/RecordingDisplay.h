// A display that records what the orchestration shows, for tests that check exact lines.
#ifndef KORVEL_TEST_RECORDINGDISPLAY_H
#define KORVEL_TEST_RECORDINGDISPLAY_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    // Every callback records under one mutex, so the orchestration may call from any thread while
    // a test reads.
    void display_progress(bool on) override { record(on ? "progress on" : "progress off"); }
    // Fractions are kept apart from the events, so lines() never shows a progress value.
    void update_progress(double fraction, const char*) override {
        std::lock_guard<std::mutex> hold(lock);
        fractions.push_back(fraction);
    }
    void update_spinner(bool on, const char* label) override {
        // A null label is recorded as empty, for example "spinner - ".
        record(std::string(on ? "spinner + " : "spinner - ") + (label ? label : ""));
    }
    void info_message(const char* text) override { record(std::string("I ") + text); }
    void error_message(const char* text) override { record(std::string("E ") + text); }

    // Messages (I/E), progress on/off and spinner steps, in order.
    std::vector<std::string> lines() const {
        // Returns a copy taken under the lock, so callers can search it without holding the lock.
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
    // Only the messages.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind("I ", 0) == 0 || l.rfind("E ", 0) == 0)
                out.push_back(l);
        return out;
    }
    bool shows(const std::string& line) const {
        // The search runs on the copy, outside the lock.
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<double> progress() const {
        std::lock_guard<std::mutex> hold(lock);
        return fractions;
    }

  private:
    void record(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(line);
    }
    mutable std::mutex lock;
    std::vector<std::string> events;
    std::vector<double> fractions;
};

#endif
