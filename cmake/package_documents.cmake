# Run by CPack on the staged tree before it makes the package: puts in the
# documents a Debian package carries (the copyright file and the compressed
# changelog) and compresses the manual pages, as Debian's rules ask. The
# installed tree of "cmake --install" keeps its pages as they are.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(documents "${staged}/share/doc/${CPACK_PACKAGE_NAME}")

file(GLOB pages "${staged}/share/man/man8/*.8")
foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(MAKE_DIRECTORY "${documents}")
configure_file("${CPACK_WFS_DEBIAN_FOLDER}/copyright" "${documents}/copyright" COPYONLY)
configure_file("${CPACK_WFS_DEBIAN_FOLDER}/changelog" "${documents}/changelog" @ONLY)
execute_process(COMMAND gzip -9n "${documents}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD_RECURSE "${documents}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
