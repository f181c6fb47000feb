#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so what it sends cannot
# leave the machine. Without the right to make one (not root), a user namespace of its own gives it;
# exits 77 (skipped) where neither can be made.
if unshare -n true 2>/dev/null; then
  set -- -n "$@"
elif unshare -rn true 2>/dev/null; then
  set -- -rn "$@"
else
  exit 77
fi
flags=$1
shift
exec unshare "$flags" sh -c 'ip link set lo up || exit 77; PELLIX_ISOLATED_NETWORK=1 exec "$@"' sh "$@"
