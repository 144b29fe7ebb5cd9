#pragma once

// Progress of long work on standard error, shown only when standard error is
// a terminal, so that scripts and logs never see it: one line rewritten in
// place with the time since the work began, and cleared when the work ends.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace wfs_tool {

class ProgressLine {
public:
    ProgressLine();
    // Clears the line.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Shows "<text>, elapsed M:SS" in place of the line before; more often
    // than ten times a second only when `now` is set.
    void Show(const std::string& text, bool now = false);
    // Takes the line away, so that other output starts on a clean line.
    void Clear();

private:
    using clock = std::chrono::steady_clock;

    bool terminal_;
    bool shown_ = false;
    clock::time_point start_ = clock::now();
    clock::time_point last_shown_;
};

// For work done in one call that reports nothing on the way (writing a
// volume, indexing every file): shows `text` with the elapsed time, every
// second, from a thread of its own until the object goes.
class ElapsedTicker {
public:
    explicit ElapsedTicker(std::string text);
    ~ElapsedTicker();
    ElapsedTicker(const ElapsedTicker&) = delete;
    ElapsedTicker& operator=(const ElapsedTicker&) = delete;

private:
    void Run();

    std::string text_;
    ProgressLine line_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace wfs_tool
