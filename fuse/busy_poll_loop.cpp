#include "fuse/busy_poll_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace wfsmount {

namespace {

int64_t monotonic_nanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool has_several_processors()
{
    cpu_set_t processors;
    return sched_getaffinity(0, sizeof(processors), &processors) == 0
           && CPU_COUNT(&processors) > 1;
}

// The times this thread has given up its processor of its own accord, that
// is, slept.
long sleeps_so_far()
{
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// The session's receive buffer, released when the loop ends.
class ReceiveBuffer {
public:
    ReceiveBuffer() = default;
    ~ReceiveBuffer() { free(buffer_.mem); }
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    fuse_buf* Get() { return &buffer_; }

private:
    fuse_buf buffer_ = {};
};

class BusyPollLoop {
public:
    BusyPollLoop(fuse_session* session, int64_t poll_nanoseconds)
        : session_(session), poll_nanoseconds_(poll_nanoseconds)
    {
    }

    int Run()
    {
        int fd = fuse_session_fd(session_);
        if (poll_nanoseconds_ > 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        int result = 0;
        while (!fuse_session_exited(session_)) {
            int received = fuse_session_receive_buf(session_, buffer_.Get());
            if (received == -EAGAIN) {
                WaitForRequest(fd);
                continue;
            }
            if (received == -EINTR)
                continue;
            if (received <= 0) {
                // 0: the host unmounted the file system.
                result = received;
                break;
            }
            Serve();
        }
        fuse_session_reset(session_);
        return result;
    }

private:
    void Serve()
    {
        if (poll_nanoseconds_ == 0) {
            fuse_session_process_buf(session_, buffer_.Get());
            return;
        }
        long sleeps_before = sleeps_so_far();
        fuse_session_process_buf(session_, buffer_.Get());
        polling_ = sleeps_so_far() == sleeps_before;
        served_at_ = monotonic_nanoseconds();
    }

    // Called when no request is waiting: returns at once while the polling
    // time after the last request lasts, otherwise sleeps until the device
    // has a request (or a signal comes).
    void WaitForRequest(int fd)
    {
        if (polling_ && monotonic_nanoseconds() - served_at_ < poll_nanoseconds_)
            return;
        polling_ = false;
        pollfd request = {fd, POLLIN, 0};
        poll(&request, 1, -1);
    }

    fuse_session* session_;
    int64_t poll_nanoseconds_;
    ReceiveBuffer buffer_;
    bool polling_ = false;
    int64_t served_at_ = 0;
};

}  // namespace

int serve_with_busy_poll(fuse_session* session, uint32_t busy_poll_microseconds)
{
    int64_t poll_nanoseconds =
        has_several_processors() ? static_cast<int64_t>(busy_poll_microseconds) * 1000 : 0;
    return BusyPollLoop(session, poll_nanoseconds).Run();
}

}  // namespace wfsmount
