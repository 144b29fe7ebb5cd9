/*
 * Draws progress on standard error only when it is a terminal. ProgressLine rewrites one line with
 * "\r\033[K" and drops redraws closer than 100 ms apart unless forced. ElapsedTicker runs a thread
 * that forces a redraw every second. Its destructor stops that thread by setting stop_ under the
 * mutex, notifying, and joining.
 */
#include "tools/wfs/terminal_progress.h"

#include <unistd.h>

#include <cstdio>

namespace wfs_tool {

namespace {

constexpr auto SHOW_INTERVAL = std::chrono::milliseconds(100);
constexpr auto TICK_INTERVAL = std::chrono::seconds(1);

}  // namespace

ProgressLine::ProgressLine() : terminal_(isatty(STDERR_FILENO) != 0) {}

ProgressLine::~ProgressLine()
{
    Clear();
}

void ProgressLine::Show(const std::string& text, bool now)
{
    if (!terminal_)
        return;
    clock::time_point time = clock::now();
    // The first call always draws, since shown_ is still false. A later call within 100 ms of the
    // last drawing is dropped unless now is set.
    if (shown_ && !now && time - last_shown_ < SHOW_INTERVAL)
        return;
    last_shown_ = time;
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(time - start_).count();
    // Example: 125 seconds since construction prints "elapsed 2:05".
    fprintf(stderr, "\r\033[K%s, elapsed %lld:%02lld", text.c_str(), seconds / 60, seconds % 60);
    fflush(stderr);
    shown_ = true;
}

void ProgressLine::Clear()
{
    if (!shown_)
        return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    shown_ = false;
}

ElapsedTicker::ElapsedTicker(std::string text) : text_(std::move(text))
{
    if (isatty(STDERR_FILENO) != 0)
        thread_ = std::thread(&ElapsedTicker::Run, this);
}

ElapsedTicker::~ElapsedTicker()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ElapsedTicker::Run()
{
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_) {
        line_.Show(text_, true);
        // The predicate is checked before sleeping. A stop set before the wait, or a spurious
        // wakeup, therefore ends the loop at once rather than after a full second.
        wake_.wait_for(hold, TICK_INTERVAL, [this] { return stop_; });
    }
    line_.Clear();
}

}  // namespace wfs_tool
