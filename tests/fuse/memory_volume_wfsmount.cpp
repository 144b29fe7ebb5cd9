// wfsmount with the memory volume module as its only built-in module, so that
// the real FUSE tests can serve a mount without a wfs volume. The environment
// variable MEMORY_VOLUME_BLOCK_SIZE sets the block size the volume reports.

#include "fuse/start_up.h"
#include "tests/fuse/memory_volume.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (const char* block_size = getenv("MEMORY_VOLUME_BLOCK_SIZE"))
        memory_volume::state().block_size = atoi(block_size);
    return wfsmount::run_wfsmount(argc, argv, memory_volume::module_list);
}
