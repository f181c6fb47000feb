#!/bin/sh
# Runs a command in a mount namespace of its own, so that what it mounts stays there and goes with it;
# exits 77 (skipped) where one cannot be made.
unshare -m --propagation private true 2>/dev/null || exit 77
exec unshare -m --propagation private sh -c 'PELLIX_OWN_MOUNTS=1 exec "$@"' sh "$@"
