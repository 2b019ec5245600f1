#!/usr/bin/env bash
# The restore tool's load against the standard chain on the same server:
#   mirevo-restore load copy.zip --database restored ...   (checks and loads)
#   unzip -p copy.zip | mariadb                             (loads, checks nothing)
# run in turn, A B A B ..., with each run's wall time, the ratio pair by pair and their
# medians, and the tool's peak memory (with its client, whichever is larger). It passes
# or fails nothing.
#
#   bench/bench_restore.sh [--size-mib 1024] [--runs 3] [--tool build/maker/mirevo-restore]
#                          [--db-dir /tmp/mirevo-bench-run/mariadb]
#
# The copy is the dump of the benchmark's business database (bench/business-db.sh, the
# one bench_run uses), made with the program's dump options and packed by zip -6; both
# are kept beside the database for the next sitting.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=1024
runs=3
tool=$root/build/maker/mirevo-restore
dbdir=/tmp/mirevo-bench-run/mariadb
while [ $# -gt 0 ]; do
  case $1 in
    --size-mib) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --db-dir) dbdir=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mib N] [--runs N] [--tool PATH] [--db-dir DIR]" >&2; exit 2 ;;
  esac
done
[ -x "$tool" ] || { echo "no restore tool at $tool (build the maker target)" >&2; exit 1; }
client=$(command -v mariadb || command -v mysql)
dumper=$(command -v mysqldump || command -v mariadb-dump)
password='Qz4#Lmdravo73'

port=$(bash "$root/bench/business-db.sh" start "$dbdir")
bash "$root/bench/business-db.sh" generate "$dbdir" "$size"
db=bench_$size
work=$dbdir/restore-$size
mkdir -p "$work"
options=$(mktemp)
trap 'rm -f "$options"; bash "$root/bench/business-db.sh" stop "$dbdir"' EXIT
chmod 600 "$options"
printf '[client]\npassword="%s"\n' "$password" >"$options"
sql() { "$client" --defaults-extra-file="$options" --protocol=TCP -h127.0.0.1 -P"$port" -uroot "$@"; }

if [ ! -f "$work/copy.zip" ]; then
  "$dumper" --defaults-extra-file="$options" --protocol=TCP -h127.0.0.1 -P"$port" -uroot \
    -c -e --databases -- "$db" >"$work/BD_$db.sql"
  rm -f "$work/copy.zip"
  (cd "$work" && zip -q -6 copy.zip "BD_$db.sql")
  rm -f "$work/BD_$db.sql"
fi
echo "copy: $(stat -c %s "$work/copy.zip") bytes (zip -6 of the dump of $db)"

# The chain loads into the source database itself (the dump names it), which is the same
# work: every table dropped, made and filled again.
chain() { unzip -p "$work/copy.zip" | sql; }
# The password goes to the tool through a pipe, as a technician's would: no file keeps it.
product() {
  printf '%s\n' "$password" |
    /usr/bin/time -f '%M' -o "$work/memory" "$tool" load "$work/copy.zip" --database restored \
      --replace --host 127.0.0.1 --port "$port" --user root --password-stdin --client "$client" \
      >"$work/product.out" 2>&1
}
now() { date +%s.%N; }
ratios=()
tools=()
chains=()
memories=()
for i in $(seq 1 "$runs"); do
  t0=$(now); product; t1=$(now)
  chain; t2=$(now)
  a=$(awk "BEGIN {print $t1 - $t0}"); b=$(awk "BEGIN {print $t2 - $t1}")
  tools+=("$a"); chains+=("$b"); ratios+=("$(awk "BEGIN {print $a / $b}")")
  memories+=("$(cat "$work/memory")")
  printf 'run %d: mirevo-restore load %.1f s (peak %d KiB), unzip -p | mariadb %.1f s, ratio %.3f\n' \
    "$i" "$a" "${memories[-1]}" "$b" "${ratios[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
printf 'median: mirevo-restore load %.1f s, unzip -p | mariadb %.1f s, ratio %.3f; peak memory %d KiB\n' \
  "$(median "${tools[@]}")" "$(median "${chains[@]}")" "$(median "${ratios[@]}")" \
  "$(printf '%s\n' "${memories[@]}" | sort -n | tail -1)"
tail -n 4 "$work/product.out"
sql -e "DROP DATABASE IF EXISTS restored"
