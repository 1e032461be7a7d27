#!/usr/bin/env bash
# The example targets file that the package installs is one that pelter reads
# as it is, with the targets it names.
# Usage: example_targets_test.sh PELTER EXAMPLE
set -euo pipefail
names=$(HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent "$1" targets --names --config "$2")
[[ "$names" == $'staging\nproduction' ]] || { echo "FAIL: the example lists '$names'" >&2; exit 1; }
echo ok
