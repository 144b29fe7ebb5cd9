# Checks that every include between the project's libraries points downward:
# a file may include the headers of its own library and of the libraries
# below it, never of one above it or beside it. Run by ctest as "layers":
#   cmake -DSOURCE_DIR=<top of the source tree> -P check_layers.cmake
#
# The libraries, lowest first; a sub-folder not listed belongs to its parent
# (vfs/rootfs to vfs, fuse/control_server to fuse). Folders of one rank sit
# beside each other and may not include each other.
set(layers
    "kernel:0" "block_cache:1" "vfs:2"
    "wfs/format:3" "wfs/volume:4" "wfs/tree:5" "wfs/inode:6"
    "wfs/query:7" "wfs/check:7" "wfs/hooks:8"
    "kernel_start:9" "control:10" "fuse:11" "tools:11")

# Sets `out` to "folder:rank" of the library that holds `path`, or "".
function(library_of path out)
    set(found "")
    set(found_length 0)
    foreach(layer IN LISTS layers)
        string(REPLACE ":" ";" parts "${layer}")
        list(GET parts 0 folder)
        string(LENGTH "${folder}" length)
        string(FIND "${path}" "${folder}/" position)
        if(position EQUAL 0 AND length GREATER found_length)
            set(found "${layer}")
            set(found_length ${length})
        endif()
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(faults 0)
foreach(layer IN LISTS layers)
    string(REPLACE ":" ";" parts "${layer}")
    list(GET parts 0 folder)
    file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
        "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
        library_of("${source}" own)
        if(NOT own STREQUAL layer)
            continue()  # a deeper library's file; checked under that library
        endif()
        string(REPLACE ":" ";" own_parts "${own}")
        list(GET own_parts 1 own_rank)
        file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
            library_of("${header}" target)
            if(target STREQUAL "" OR target STREQUAL own)
                continue()
            endif()
            string(REPLACE ":" ";" target_parts "${target}")
            list(GET target_parts 1 target_rank)
            if(NOT target_rank LESS own_rank)
                message("${source} includes ${header}, which is not below it")
                math(EXPR faults "${faults} + 1")
            endif()
        endforeach()
    endforeach()
endforeach()
if(faults GREATER 0)
    message(FATAL_ERROR "${faults} includes point upward or sideways")
endif()
message("every include points downward")
