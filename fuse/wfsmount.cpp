// Entry point of wfsmount: mounts a wfs volume through FUSE.

#include "fuse/start_up.h"
#include "kernel_start/builtin_modules.h"

int main(int argc, char** argv)
{
    return wfsmount::run_wfsmount(argc, argv, wfsmount::builtin_modules);
}
