# What "cmake --install" puts in place beyond the programs (the manual pages)
# and the Debian package "cpack -G DEB" makes of the installed tree: the
# programs, the mount helper, the mkfs.wfs and fsck.wfs links and the manual
# pages, the bash completion, and the copyright file and changelog Debian
# asks for (cmake/debian/). scripts/package.sh builds the package,
# scripts/package_test.sh checks and tries it.
file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.8)
install(FILES ${manual_pages} DESTINATION share/man/man8)

set(CPACK_PACKAGE_NAME wfs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mount and maintain wfs volumes through FUSE")
# Lines of the long description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "wfsmount mounts a volume of the wfs file system, a 64-bit journaling
file system with typed attributes, indices and queries, through FUSE; wfs
makes, checks, describes and searches volumes; mount.wfs lets mount and fstab
mount them.")
set(WFS_PACKAGE_MAINTAINER "wfs developers <wfs-developers@example.org>" CACHE STRING
    "The maintainer named in the Debian package and its changelog")
set(CPACK_PACKAGE_CONTACT "${WFS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs are built with debugging information; the package holds them
# without it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# fusermount3 and the FUSE configuration come with the fuse3 package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fuse3)
set(CPACK_WFS_DEBIAN_FOLDER ${PROJECT_SOURCE_DIR}/cmake/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_documents.cmake)
include(CPack)
