#!/usr/bin/env bash
# The Debian packages carry the project's version and changes:
# debian/changelog is what scripts/debian-changelog.py makes of CHANGELOG.md,
# and its latest entry is VERSION.
# usage: debian_version_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
version=$(head -n 1 VERSION)
changelog=$(dpkg-parsechangelog -S Version)
if [[ "$changelog" != "$version" ]]; then
    echo "FAIL: debian/changelog is at '$changelog', VERSION at '$version'"
    exit 1
fi
if ! made=$(scripts/debian-changelog.py CHANGELOG.md); then
    echo "FAIL: scripts/debian-changelog.py could not read CHANGELOG.md"
    exit 1
fi
if ! diff -u debian/changelog <(printf '%s\n' "$made"); then
    echo "FAIL: debian/changelog is not made from CHANGELOG.md: run scripts/debian-changelog.py > debian/changelog"
    exit 1
fi
# Each entry must be newer than the one below it: lintian refuses a latest
# entry that is not, and the packages take their timestamp from it.
mapfile -t stamps < <(dpkg-parsechangelog --all --format rfc822 | sed -n 's/^Timestamp: //p')
for ((i = 1; i < ${#stamps[@]}; i++)); do
    if ((stamps[i - 1] <= stamps[i])); then
        echo "FAIL: debian/changelog entry $i is not newer than the entry below it"
        exit 1
    fi
done
