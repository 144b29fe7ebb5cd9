# What "cmake --install" puts in place beyond the programs (the manual pages)
# and the Debian package "cpack -G DEB" makes of the installed tree: the
# programs, the mount helper, the mkfs.wfs and fsck.wfs links and the manual
# pages. scripts/package.sh builds the package.
file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.8)
install(FILES ${manual_pages} DESTINATION share/man/man8)

set(CPACK_PACKAGE_NAME wfs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mount and maintain wfs volumes through FUSE")
set(CPACK_PACKAGE_DESCRIPTION
    "wfsmount mounts a volume of the wfs file system, a 64-bit journaling file system with typed attributes, indices and queries, through FUSE; wfs makes, checks and searches volumes; mount.wfs lets mount and fstab mount them.")
set(CPACK_PACKAGE_CONTACT "wfs developers <wfs@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs are built with debugging information; the package holds them
# without it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# fusermount3 and the FUSE configuration come with the fuse3 package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fuse3)
include(CPack)
