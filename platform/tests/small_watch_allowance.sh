#!/bin/sh
# Runs a command in a user namespace of its own whose allowance of inotify watches is small (the first
# argument), so that a watcher runs out of them as on a machine whose other programs took the rest;
# exits 77 (skipped) where such a namespace cannot be made.
allowance=$1
shift
unshare -U -r true 2>/dev/null || exit 77
exec unshare -U -r sh -c 'echo "$0" >/proc/sys/user/max_inotify_watches || exit 77; PELLIX_WATCH_ALLOWANCE="$0" exec "$@"' "$allowance" "$@"
