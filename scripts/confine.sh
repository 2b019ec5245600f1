#!/usr/bin/env bash
# Runs a command where it can write only to the folders it is given: the test suites run
# this way, as root, so that nothing a test or a faulty program under test does can reach
# the machine's own files.
#
#   confine.sh [--writable DIR]... [--] COMMAND [ARGS...]
#
# The command sees the machine's files read-only, the given folders read-write, a private
# /tmp, /var/tmp, /run and /dev/shm, a minimal /dev, its own read-only /proc, no network but
# its own loopback, its own process, IPC and host-name spaces, and only the capabilities
# that root's file access needs (no mount, no module, no raw device, no trace of other
# processes). It ends with its caller, and when the command ends every process it started
# ends too (servers left running included). Inside, MIREVO_CONFINED=1 and HOME is the
# first writable folder's home/ (made when missing) unless HOME is among the writable ones.
set -euo pipefail

writable=()
while [ $# -gt 0 ]; do
  case "$1" in
    --writable) writable+=("$(realpath -m "$2")"); shift 2 ;;
    --) shift; break ;;
    -*) echo "confine.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: confine.sh [--writable DIR]... [--] COMMAND [ARGS...]" >&2; exit 2; }

if [ "${MIREVO_CONFINED:-}" = 1 ]; then
  exec "$@"
fi

source "$(dirname "$0")/packages.sh"
ensure_packages bubblewrap

args=(
  --ro-bind / /
  --dev /dev
  --proc /proc --remount-ro /proc
  --tmpfs /tmp --tmpfs /var/tmp --tmpfs /run --tmpfs /dev/shm
  --unshare-pid --unshare-net --unshare-ipc --unshare-uts --unshare-cgroup-try
  --die-with-parent
  --cap-drop ALL
)
# Root keeps what its file access needs; every other power of root stays outside.
if [ "$(id -u)" -eq 0 ]; then
  for cap in CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID \
    CAP_LINUX_IMMUTABLE CAP_KILL CAP_SETUID CAP_SETGID; do
    args+=(--cap-add "$cap")
  done
fi
for dir in "${writable[@]}"; do
  mkdir -p "$dir"
  args+=(--bind "$dir" "$dir")
done
home=""
if [ "${#writable[@]}" -gt 0 ]; then
  home="${writable[0]}/home"
  mkdir -p "$home"
fi

# The command runs only when the machine's folders are indeed out of its reach.
inner='
for d in / /etc /usr /root /var /home /boot /opt /srv; do
  if [ -e "$d" ] && [ -w "$d" ]; then
    echo "confine.sh: $d is writable inside the confinement; nothing is run" >&2
    exit 70
  fi
done
exec "$@"'
exec bwrap "${args[@]}" \
  --setenv MIREVO_CONFINED 1 \
  ${home:+--setenv HOME "$home"} \
  --setenv TMPDIR /tmp \
  --setenv PYTHONDONTWRITEBYTECODE 1 \
  --unsetenv DBUS_SESSION_BUS_ADDRESS --unsetenv XDG_RUNTIME_DIR --unsetenv DISPLAY \
  /bin/sh -c "$inner" confine "$@"
