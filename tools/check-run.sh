#!/usr/bin/env bash
# Checks the README's run command as a new user meets it: on a machine
# without /var/lib/brix (a scratch directory bound over /var/lib, in a
# private mount namespace), each program mounts the mirror, says truly who
# may use it, serves it, and ends with status 0, leaving no mount, on Ctrl-C
# (SIGINT to the command's process group) and on SIGINT or SIGTERM sent to
# the command's own process. A second run on a mount point already served,
# and a run whose lock directory cannot be made, fail and say why.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${NBF_CHECK_RUN_INSIDE:-}" ]]; then
    NBF_CHECK_RUN_INSIDE=1 exec unshare -m --propagation private "$0" "$@"
fi
scratch=$(mktemp -d /tmp/nbf-check-run-XXXXXX)
chmod 755 "$scratch"
mkdir "$scratch/varlib" "$scratch/mnt" "$scratch/host-varlib"
# run.sh asks dpkg what is installed: it reads the host's database here,
# through a read-only view, while /var/lib is the empty scratch directory.
mount --bind /var/lib "$scratch/host-varlib"
mount -o remount,bind,ro "$scratch/host-varlib"
export DPKG_ADMINDIR=$scratch/host-varlib/dpkg
mount --bind "$scratch/varlib" /var/lib
run=
cleanup() {
    # A run command a failed check left serving ends as its own SIGTERM ends it.
    if [[ -n $run ]] && kill -TERM $run 2>/dev/null; then
        timeout 30 tail --pid=$run -f /dev/null || true
    fi
    while umount -l "$scratch/mnt" 2>/dev/null; do :; done
    umount -l /var/lib
    # Never remove anything while the host's /var/lib shows inside.
    umount -l "$scratch/host-varlib" && rm -rf "$scratch"
}
trap cleanup EXIT

. tools/mount-helpers.sh
fail() { echo "run command check: $*" >&2; exit 1; }
mounted() { grep -q " $scratch/mnt fuse" /proc/self/mounts; }
# A run that must end at once with status 1 and this hint.
expect_refusal() {
    local status=0
    NBF_PROGRAM=${program:-norra-brix-fuse} timeout 120 bash tools/run.sh "$scratch/mnt" >"$scratch/refused.out" 2>&1 ||
        status=$?
    [[ $status == 1 ]] && grep -q "$1" "$scratch/refused.out" || fail "$2: status $status, $(cat "$scratch/refused.out")"
}

# The run command as a job of its own, as a terminal starts it: in its own
# process group, which a terminal's Ctrl-C reaches, and with SIGINT at its
# default (a script's background commands ignore it). Back once it is
# mounted and has said what it mounted.
start_run() {
    set -m
    NBF_PROGRAM=$program bash tools/run.sh "$scratch/mnt" "$@" >"$scratch/$program.out" 2>&1 &
    run=$!
    set +m
    wait_for_mount "$scratch/mnt" 60 $run || fail "$program did not mount: $(cat "$scratch/$program.out")"
    for ((i = 0; i < 300; ++i)); do
        grep -q "ends it" "$scratch/$program.out" && return 0
        sleep 0.1
    done
    fail "$program: the run command does not say what it mounted: $(cat "$scratch/$program.out")"
}
# Sends the signal and expects the run command to end with status 0 and no mount.
stop_run() {
    local status=0
    kill "$@"
    timeout 30 tail --pid=$run -f /dev/null || fail "$program did not end on kill $*"
    wait $run || status=$?
    run=
    [[ $status == 0 ]] || fail "$program ended with status $status on kill $*: $(cat "$scratch/$program.out")"
    ! mounted || fail "$program left its mount behind after kill $*"
}
says() { grep -q "$1" "$scratch/$program.out" || fail "$program: the run command does not say \"$1\": $(cat "$scratch/$program.out")"; }

for program in norra-brix-fuse norra-brix-fuse2; do
    rm -rf /var/lib/brix
    # Served as root, for root alone.
    start_run
    says "as 0:0 "
    says "only root may use it"
    ! grep " $scratch/mnt fuse" /proc/self/mounts | grep -q allow_other || fail "$program lets other users in"
    cmp -s "$scratch/mnt/etc/os-release" /etc/os-release || fail "$program does not mirror /etc/os-release"
    expect_refusal "another instance holds" "a second $program on the same mount point"
    stop_run -INT -- -$run  # a terminal's Ctrl-C

    # Other users let in, and the run command ended by a signal to its own process.
    start_run -- -o allow_other
    says "every local user may use it"
    grep " $scratch/mnt fuse" /proc/self/mounts | grep -q allow_other || fail "$program keeps other users out"
    setpriv --reuid=1234 --regid=1234 --clear-groups cmp -s "$scratch/mnt/etc/os-release" /etc/os-release ||
        fail "$program does not serve another user"
    if [[ $program == norra-brix-fuse ]]; then stop_run -INT $run; else stop_run -TERM $run; fi
done
rm -rf /var/lib/brix
mkdir /var/lib/brix
touch /var/lib/brix/.lock
program=norra-brix-fuse expect_refusal "the lock step failed" "a lock directory that is a file"
echo "run command check passed"
