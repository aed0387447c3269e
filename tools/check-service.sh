#!/usr/bin/env bash
# Checks the example service unit that the package ships: systemd verifies
# it, and its command lines, run as written with the unit's descriptor
# limit, start a mirror that serves the served user and another user, and
# stop it, leaving no mount. Run by tools/package.sh on the package
# unpacked into ROOT; everything happens in a private mount namespace, where
# ROOT's programs and manuals show under /usr (where the unit names them)
# and scratch directories stand in for /srv and /var/lib.
#
#   tools/check-service.sh ROOT
set -euo pipefail
cd "$(dirname "$0")/.."

root=$(realpath "$1")
unit=$root/usr/share/doc/norra-brix-fuse/examples/norra-brix-mirror.service
if [[ -z "${NBF_CHECK_SERVICE_INSIDE:-}" ]]; then
    NBF_CHECK_SERVICE_INSIDE=1 exec unshare -m --propagation private "$0" "$@"
fi
. tools/mount-helpers.sh
fail() { echo "service check: $*" >&2; exit 1; }
[[ -f $unit ]] || fail "no $unit"

scratch=$(mktemp -d /tmp/nbf-check-service-XXXXXX)
chmod 755 "$scratch"
mkdir -p "$scratch/srv" "$scratch/varlib/brix" "$scratch/work"
for dir in usr/sbin usr/share/man; do
    mount -t overlay overlay -o "lowerdir=$root/$dir:/$dir" "/$dir"
done
mount --bind "$scratch/srv" /srv
mount --bind "$scratch/varlib" /var/lib
service=
cleanup() {
    # A service the check could not stop ends as a launcher's SIGTERM ends it.
    if [[ -n $service ]] && kill -TERM $service 2>/dev/null; then
        timeout 30 tail --pid=$service -f /dev/null || kill -KILL $service
    fi
    umount -l /srv /var/lib
    rm -rf "$scratch"
}
trap cleanup EXIT

# systemd-analyze prints what it finds wrong, warnings too.
findings=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $findings"
[[ -z $findings ]] || fail "systemd-analyze verify: $findings"

# The unit's command lines of one kind, continuation lines joined, one a line.
lines() {
    awk -v key="$1" '{ while (/\\$/ && (getline more) > 0) { sub(/\\$/, ""); $0 = $0 " " more } }
                     index($0, key "=") == 1 { print substr($0, length(key) + 2) }' "$unit"
}
# A command line as systemd runs it: a leading "-" lets it fail.
run_line() {
    local words
    read -r -a words <<<"$1"
    if [[ ${words[0]} == -* ]]; then
        words[0]=${words[0]#-}
        "${words[@]}" || true
    else
        "${words[@]}"
    fi
}

while read -r line; do run_line "$line"; done < <(lines ExecStartPre)
read -r -a start <<<"$(lines ExecStart)"
mountpoint=${start[-1]}
# The unit's descriptor limit, or this process's hard limit where that is
# lower and it may not raise it (no CAP_SYS_RESOURCE, as in some containers).
limit=$(lines LimitNOFILE)
(( limit <= $(ulimit -Hn) )) || prlimit --pid $$ --nofile="$limit:$limit" 2>/dev/null || limit=$(ulimit -Hn)
prlimit --nofile="$limit:$limit" -- "${start[@]}" >"$scratch/out" 2>&1 &
service=$!
wait_for_mount "$mountpoint" 60 $service || fail "ExecStart did not mount $mountpoint: $(cat "$scratch/out")"
cmp -s "$mountpoint/etc/os-release" /etc/os-release || fail "the mirror does not serve its user"
setpriv --reuid=1234 --regid=1234 --clear-groups cmp -s "$mountpoint/etc/os-release" /etc/os-release ||
    fail "the mirror does not serve another user"

while read -r line; do run_line "$line"; done < <(lines ExecStop)
timeout 30 tail --pid=$service -f /dev/null || fail "ExecStop did not end the service"
status=0
wait $service || status=$?
[[ $status == 0 ]] || fail "the service ended with status $status: $(cat "$scratch/out")"
! grep -q " $mountpoint fuse" /proc/self/mounts || fail "the service left its mount behind"
echo "service check passed: $(basename "$unit")"
