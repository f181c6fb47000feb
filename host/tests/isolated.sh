#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so what it sends cannot
# leave the machine. Exits 77 (skipped) where no such namespace can be made.
unshare -n true 2>/dev/null || exit 77
exec unshare -n sh -c 'ip link set lo up || exit 77; PELLIX_ISOLATED_NETWORK=1 exec "$@"' sh "$@"
