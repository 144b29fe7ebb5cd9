#!/usr/bin/env bash
# Builds the Debian package of wfs: the optimised build run.sh makes (in
# build), then "cpack -G DEB" there. The package holds wfsmount, wfs with its
# mkfs.wfs and fsck.wfs links, the mount.wfs helper, the manual pages and bash
# completion, installed under /usr. Prints the package's path and contents.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

# dpkg-shlibdeps, which finds the libraries the programs need, is in dpkg-dev.
WFS_PACKAGES+=(dpkg-dev)
ensure_packages
build_programs
(cd build && cpack -G DEB)
package=$(ls -t build/*.deb | head -n 1)
echo "Package: $package"
dpkg-deb --info "$package"
dpkg-deb --contents "$package"
