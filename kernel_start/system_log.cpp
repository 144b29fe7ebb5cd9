/*
 * Sends formatted lines to vsyslog or, while one is installed, to a sink that receives each line
 * already formatted.
 */
#include "kernel_start/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace wfsmount {

namespace {

system_log_sink installed_sink = nullptr;

}  // namespace

void system_log(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (installed_sink == nullptr) {
        vsyslog(LOG_INFO, format, arguments);
    } else {
        // vsnprintf cuts a longer line to fit the 2048-byte buffer.
        char line[2048];
        vsnprintf(line, sizeof(line), format, arguments);
        installed_sink(line);
    }
    va_end(arguments);
}

void set_system_log_sink(system_log_sink sink)
{
    installed_sink = sink;
}

}  // namespace wfsmount
