#!/usr/bin/env bash
# What one request on names costs, line by line: for stat, create, open,
# readdir, rename and unlink of files at the end of a path of DEPTH
# directories, the requests the kernel sends for each call (counted from
# the library's -d trace, by kind), the serving process's CPU time per call
# (its clock ticks), its system calls per call (strace -c), and with
# --callgrind its instructions per call by object (the FUSE library, the
# program, the C library, the rest), which load does not change. Backing
# store and mirror live on a tmpfs in a private mount namespace.
#
#   sudo bench/costs.sh [--count N] [--depth D] [--caller UID] [--callgrind]
#                       [--ops stat,create,...] [--line LABEL=COMMAND]... [BUILD_DIR]
#
# Without --line: each program on its library's defaults (root only) and on
# its recommended line, and norra-brix-fuse with the kernel's own check of
# callers (default_permissions). A COMMAND mounts at {mnt} in the
# foreground and mirrors the host tree (libfuse's passthrough_fh does). With
# --caller the calls are made as that user (lines that let other users in).
set -uo pipefail

count=2000 depth=8 caller="" callgrind=0 ops=create,stat,open,readdir,rename,unlink lines=()
while [[ $# -gt 0 ]]; do
    case "$1" in
    --count) count=$2; shift 2 ;;
    --depth) depth=$2; shift 2 ;;
    --caller) caller=$2; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    --ops) ops=$2; shift 2 ;;
    --line) lines+=("$2"); shift 2 ;;
    *) break ;;
    esac
done
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")

if [[ -z "${NBF_COSTS_INSIDE:-}" ]]; then
    for tool in strace; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
    done
    args=(--count "$count" --depth "$depth" --ops "$ops")
    [[ -n $caller ]] && args+=(--caller "$caller")
    ((callgrind)) && args+=(--callgrind)
    for line in "${lines[@]}"; do args+=(--line "$line"); done
    NBF_COSTS_INSIDE=1 exec unshare -m --propagation private "$0" "${args[@]}" "$build"
fi

if ((${#lines[@]} == 0)); then
    ours=(-u 0 -g 0 -f {mnt} --allow-delete)
    recommended() { awk -v p="$1" '$1 == p { $1 = ""; print }' "$here/../tools/recommended-options"; }
    lines=("norra-brix-fuse=$build/norra-brix-fuse ${ours[*]}"
           "norra-brix-fuse rec.=$build/norra-brix-fuse ${ours[*]} $(recommended norra-brix-fuse)"
           "norra-brix-fuse kernel check=$build/norra-brix-fuse ${ours[*]} -o allow_other,default_permissions"
           "norra-brix-fuse2=$build/norra-brix-fuse2 ${ours[*]}"
           "norra-brix-fuse2 rec.=$build/norra-brix-fuse2 ${ours[*]} $(recommended norra-brix-fuse2)")
fi

scratch=$(mktemp -d /tmp/nbf-costs-XXXXXX)
mount -t tmpfs -o size=1g tmpfs "$scratch"
mkdir -p "$scratch/varlib/brix" "$scratch/mnt"
mount --bind "$scratch/varlib" /var/lib
chmod 755 "$scratch"
. "$here/../tools/mount-helpers.sh"
trap 'umount -l /var/lib; umount -l "$scratch"; rmdir "$scratch"' EXIT

# The files live at the end of DEPTH nested directories, open to the caller.
data=$scratch/data
for ((i = 0; i < depth; ++i)); do data+=/d; done
mkdir -p "$data"
chmod 777 "$data"

server=""
start_server() {  # COMMAND [EXTRA ARGUMENT]...
    local command=${1//\{mnt\}/$scratch/mnt}
    shift
    # shellcheck disable=SC2086
    PROCESS_CHECK_CALLER=qv $command "$@" 2>"$scratch/trace" &
    server=$!
    wait_for_mount "$scratch/mnt" 20 "$server" || { echo "did not mount: $command" >&2; cat "$scratch/trace" >&2; exit 1; }
}
stop_server() {
    umount "$scratch/mnt" 2>/dev/null || umount -l "$scratch/mnt"
    release_lock "$build" "$scratch/mnt" 2>/dev/null
    timeout 20 tail --pid="$server" -f /dev/null || kill -KILL "$server"
    wait "$server" 2>/dev/null
}
as_caller() {
    if [[ -n $caller ]]; then setpriv --reuid="$caller" --regid="$caller" --clear-groups "$@"; else "$@"; fi
}
op() {  # OP COUNT
    local status=0
    as_caller "$build/nbf-bench-meta" ops "$1" "$scratch/mnt$data" "$2" >/dev/null || status=$?
    # What each operation leaves is cleared for the next.
    case $1 in
    unlink) rm -f "$data"/* ;;
    rename) rm -f "$data"/* ;;
    esac
    return $status
}
prepare() {  # OP COUNT: the files the operation acts on
    rm -f "$data"/*
    case $1 in
    stat | open | readdir | rename | unlink) as_caller "$build/nbf-bench-meta" populate "$data" "$2" ;;
    esac
}
per_call() {  # TOTAL CALLS
    awk -v t="$1" -v n="$2" 'BEGIN { printf "%.1f", t / n }'
}

printf '| line | operation | requests per call | by kind | server µs per call | system calls per call |%s\n' \
    "$( ((callgrind)) && echo ' instructions per call: library / program / C library / other |')"
printf '|---|---|---|---|---|---|%s\n' "$( ((callgrind)) && echo '---|')"
for line in "${lines[@]}"; do
    label=${line%%=*} command=${line#*=}
    for o in ${ops//,/ }; do
        # Requests: a few calls under the library's trace. readdir of a
        # directory of 100 entries.
        small=20
        [[ $o == readdir ]] && prepare "$o" 100 || prepare "$o" $small
        start_server "$command" -d
        before=$(grep -c 'opcode:' "$scratch/trace")
        op "$o" $small
        sleep 0.2
        kinds=$(sed -n "$((before + 1)),\$p" "$scratch/trace" | grep -o 'opcode: [A-Z_]*' | awk '$2 != "INIT" { print $2 }' |
                sort | uniq -c | sort -rn | awk -v n=$small '{ printf "%s%s %.3g", sep, $2, $1 / n; sep = ", " }')
        total=$(sed -n "$((before + 1)),\$p" "$scratch/trace" | grep 'opcode:' | grep -vc 'opcode: INIT')
        stop_server

        # CPU time and system calls of the serving process. Its CPU time
        # counts every thread it had, in clock ticks.
        [[ $o == readdir ]] && prepare "$o" 100 || prepare "$o" "$count"
        calls=$count
        [[ $o == readdir ]] && calls=$((count / 10))
        start_server "$command"
        ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
        before=$(ticks)
        op "$o" $calls
        ms=$(awk -v a="$before" -v b="$(ticks)" -v hz="$(getconf CLK_TCK)" 'BEGIN { print (b - a) * 1000 / hz }')
        [[ $o == readdir ]] && prepare "$o" 100 || prepare "$o" "$count"
        strace -c -f -p "$server" -o "$scratch/strace" 2>"$scratch/attached" &
        tracer=$!
        # Every thread attached before the calls begin.
        for ((i = 0; i < 50; ++i)); do
            attached=$(grep -c attached "$scratch/attached" 2>/dev/null)
            ((${attached:-0} >= $(ls /proc/$server/task | wc -l))) && break
            sleep 0.1
        done
        op "$o" $calls
        kill -INT $tracer
        wait $tracer
        syscalls=$(awk '$NF == "total" { print $4 }' "$scratch/strace")
        stop_server
        # The tracer's own reads of the device are among them: one per request.
        cells="| $label | $o | $(per_call "$total" $small) | $kinds | $(per_call "$(awk -v m="$ms" 'BEGIN { print m * 1000 }')" $calls) | $(per_call "$syscalls" $calls) |"

        if ((callgrind)); then
            # Instructions of the serving threads only (the library starts
            # them all), over 200 calls (20 listings).
            few=200
            [[ $o == readdir ]] && few=20
            [[ $o == readdir ]] && prepare "$o" 100 || prepare "$o" $few
            start_server "valgrind --tool=callgrind --toggle-collect=start_thread --callgrind-out-file=$scratch/cg.%p $command"
            failed=""
            op "$o" $few 2>"$scratch/cg.err" || failed=$(head -n 1 "$scratch/cg.err")
            stop_server
            # A valgrind that knows no openat2 (Debian 12's 3.19), which
            # every path of the programs needs, fails their calls there.
            [[ -n $failed ]] && cells+=" calls failed under valgrind (${failed##*: }) |" || cells+=" $(callgrind_annotate --inclusive=no --threshold=100 "$scratch/cg.$server" 2>/dev/null |
                awk -v n=$few '
                    /^ *[0-9,]+ .*\[/ { v = $1; gsub(",", "", v); o = $NF
                        if (o ~ /libfuse/) lib += v; else if (o ~ /norra-brix/) prog += v;
                        else if (o ~ /libc\.|libstdc|libgcc|ld-linux/) libc += v; else other += v }
                    END { printf "%d / %d / %d / %d |", lib / n, prog / n, libc / n, other / n }')"
            rm -f "$scratch"/cg.*
        fi
        echo "$cells"
    done
done
echo
echo "Calls: $count each ($((count / 10)) listings of 100 entries) at depth $depth${caller:+, as user $caller}; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)."
echo "System calls include the serving threads' reads of requests and writes of replies."
