#!/usr/bin/env bash
# Builds the programs and mounts a mirror of the host's tree through the
# stand-in launcher, serving as the invoking user (SUDO_UID and SUDO_GID
# under sudo), with the program's recommended options
# (tools/recommended-options). Served as root, the mirror is for root alone
# unless -o allow_other comes after --: other users would reach the host
# through it with root's rights (docs/security.md). Once the mount is up it
# says what it mounted, read from the mount table. Ctrl-C, SIGINT or SIGTERM
# to this script, or an unmount, ends the mirror.
#
#   sudo tools/run.sh [MOUNTPOINT] [-- EXTRA PROGRAM OPTIONS]
# NBF_PROGRAM=norra-brix-fuse2 runs the FUSE 2 program instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mountpoint=${1:-/tmp/norra-brix-mirror}
shift || true
[[ "${1:-}" == "--" ]] && shift
mkdir -p "$mountpoint"
mountpoint=$(realpath "$mountpoint")
user=${SUDO_UID:-$(id -u)}
group=${SUDO_GID:-$(id -g)}
program=${NBF_PROGRAM:-norra-brix-fuse}
read -r -a options < <(awk -v p="$program" '$1 == p { $1 = ""; print }' tools/recommended-options)
[[ $user == 0 ]] && options=("${options[@]//allow_other,/}")

echo "run.sh: building $program and the launcher"
bash tools/install-deps.sh --build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target norra-brix-fuse norra-brix-fuse2 norra-brix-daemon >/dev/null

# The lock directory goes inside /var/lib/brix, which the Debian package
# creates; a machine without the package has none.
[[ -d /var/lib/brix ]] || install -d -m 0755 /var/lib/brix

# A second instance would only fail at its lock step (and the FUSE 2 program
# would then wait for the other's lock file to go): say so at once.
. tools/mount-helpers.sh
lock=$(lock_file_of build "$mountpoint")
if [[ -e "$lock" ]] && ! flock -n "$lock" true; then
    echo "run.sh: another instance holds $lock, the lock of $mountpoint: end that instance first" >&2
    exit 1
fi

# What the mount table shows, not what was asked for.
describe() {
    local mounted who deletions
    mounted=$(findmnt -n -o OPTIONS --mountpoint "$mountpoint" | tail -1)
    if [[ ,$mounted, == *,allow_other,* ]]; then
        who="every local user may use it, each held to what the host grants both that user and $user:$group"
    else
        who="only root may use it (add -- -o allow_other to let other users in)"
    fi
    deletions="deletions through it report success and keep the files (add -- --allow-delete)"
    [[ " $* " == *" --allow-delete "* ]] && deletions="deletions through it reach the host"
    echo "run.sh: $program mirrors / at $mountpoint as $user:$group with ${options[*]}${*:+ $*} (mounted $mounted)"
    echo "run.sh: $who; $deletions"
    # The FUSE 2 program outlives an unmount until its lock file goes.
    if [[ $program == norra-brix-fuse ]]; then
        echo "run.sh: Ctrl-C, kill $$ or umount $mountpoint ends it"
    else
        echo "run.sh: Ctrl-C or kill $$ ends it"
    fi
}

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# The launcher's standard error is shown and kept.
exec 4> >(trap '' INT; exec tee "$errors" >&2)
tee=$!
# The launcher runs as a job of its own (its own process group, signals at
# their defaults), and this script turns SIGINT, SIGTERM and SIGHUP, whether
# from a terminal's Ctrl-C or sent to this process alone, into the
# launcher's SIGTERM: it unmounts and releases the lock.
set -m
build/norra-brix-daemon "build/$program" -u "$user" -g "$group" -f "$mountpoint" "${options[@]}" "$@" \
    2>&4 4>&- &
launcher=$!
set +m
exec 4>&-
trap 'kill -TERM "$launcher" 2>/dev/null || true' INT TERM HUP
if wait_for_mount "$mountpoint" 60 "$launcher"; then
    describe "$@"
fi
# wait returns early for each signal trapped; the launcher's own end is the
# one that leaves nothing to wait for.
until status=0; wait "$launcher" || status=$?; ! kill -0 "$launcher" 2>/dev/null; do :; done
wait "$tee" || true
if grep -qx 'check_lockfile failed' "$errors"; then
    echo "run.sh: the lock step failed: another instance may serve $mountpoint, or $lock cannot be created (is /var/lib/brix/.lock a directory that root can write?)" >&2
fi
exit "$status"
