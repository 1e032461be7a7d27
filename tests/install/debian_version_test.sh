#!/usr/bin/env bash
# The Debian packages carry the project's version: debian/changelog's latest
# entry is VERSION.
# usage: debian_version_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
version=$(head -n 1 VERSION)
changelog=$(dpkg-parsechangelog -S Version)
if [[ "$changelog" != "$version" ]]; then
    echo "FAIL: debian/changelog is at '$changelog', VERSION at '$version'"
    exit 1
fi
