#!/usr/bin/env bash
# Builds the Debian packages pelter and qvs-devserver with debhelper from a
# copy of this checkout (what .gitignore leaves out stays out), so that the
# build writes nothing beside the checkout: the .deb files land in OUT
# (default build-deb/). Extra dpkg-buildpackage options come from
# DEB_BUILD_OPTIONS (make deb sets nocheck: the suite has its own run).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
version=$(head -n 1 VERSION)
changelog_version=$(dpkg-parsechangelog -S Version)
if [[ "$changelog_version" != "$version" ]]; then
    echo "debian/changelog is at $changelog_version, VERSION at $version: add its entry to CHANGELOG.md, then scripts/debian-changelog.py > debian/changelog" >&2
    exit 1
fi

rm -rf "$out"
source_copy=$out/quorl-pelter-$version
mkdir -p "$source_copy"
rsync -a --exclude=.git --filter=':- .gitignore' ./ "$source_copy/"
(cd "$source_copy" && dpkg-buildpackage -b -uc -us)
rm -rf "$source_copy"
ls "$out"/*.deb
