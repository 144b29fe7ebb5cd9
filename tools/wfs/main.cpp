// Entry point of the wfs companion program (and of mkfs.wfs, the same program
// under another name).

#include "tools/wfs/dispatch.h"

int main(int argc, char** argv)
{
    return wfs_tool::run_wfs(argc, argv);
}
