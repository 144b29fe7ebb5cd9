#!/usr/bin/env bash
# Builds the Debian package of wfs: a release build in build-package, then
# "cpack -G DEB" there. The package holds wfsmount, wfs with its mkfs.wfs and
# fsck.wfs links, the mount.wfs helper and the manual pages, installed under
# /usr. Prints the package's path and contents.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

# dpkg-shlibdeps, which finds the libraries the programs need, is in dpkg-dev.
WFS_PACKAGES+=(dpkg-dev)
ensure_packages
configure_and_build build-package -DCMAKE_BUILD_TYPE=Release -DWFS_BUILD_TESTS=OFF \
    -DWFS_BUILD_BENCH=OFF
(cd build-package && cpack -G DEB)
package=$(ls -t build-package/*.deb | head -n 1)
echo "Package: $package"
dpkg-deb --info "$package"
dpkg-deb --contents "$package"
