#!/usr/bin/env bash
# Backup and restore through the command front ends beside GNU tar, on one
# generated tree, page cache warm for both:
#   qorbackup -p TREE VOL      beside  tar -cf FILE TREE  and  tar -cf - TREE | cat
#   qorrestore -p DIR VOL      beside  tar -xf FILE -C DIR
# Prints wall times, MB/s and files/s, and the ratios.
#   bench/frontends.sh [SMALL [LARGE [MIB]]]   (default 10000 small files, 4 large of 256 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
small=${1:-10000} large=${2:-4} mib=${3:-256}
QOR_JOBS=8
. scripts/temp-install.sh
tree=$work/tree
echo "Making the tree ($((2 * small)) small files, $large of $mib MiB)..."
bash scripts/sample-tree.sh "$tree" "$small" "$large" "$mib"
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)

# Wall time of a command in seconds; the run stops when it fails, with
# what the command said on standard error.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  if ! "$@" >/dev/null 2>"$work/stderr"; then
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    return 1
  fi
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
tar -cf - -C "$tree" . >/dev/null  # warm the page cache

b_ours=$(timed "$Qorvane/qorbackup" -omessagedev null -compress none -p "$tree" "$work/o.vol")
b_tar=$(timed tar -cf "$work/o.tar" -C "$tree" .)
b_pipe=$(timed sh -c "tar -cf - -C '$tree' . | cat >/dev/null")
mkdir "$work/r1" "$work/r2"
r_ours=$(timed "$Qorvane/qorrestore" -omessagedev null -p "$work/r1" "$work/o.vol")
r_tar=$(timed tar -xf "$work/o.tar" -C "$work/r2")
diff -r --no-dereference "$tree" "$work/r1" >/dev/null || { echo "the restored tree differs" >&2; exit 1; }

row() {  # name seconds
  printf '%-34s %8.2f s %9.1f MB/s %10.0f files/s\n' "$1" "$2" "$(div "$(div "$bytes" 1000000)" "$2")" \
    "$(div "$files" "$2")"
}
echo "Tree: $files files, $((bytes / 1000000)) MB"
row "qorbackup to a disk file" "$b_ours"
row "tar -cf FILE" "$b_tar"
row "tar -cf - | cat" "$b_pipe"
row "qorrestore from the disk file" "$r_ours"
row "tar -xf FILE" "$r_tar"
printf 'ratio qorbackup / tar -cf FILE:      %.2f\n' "$(div "$b_ours" "$b_tar")"
printf 'ratio qorbackup / tar -cf - | cat:   %.2f\n' "$(div "$b_ours" "$b_pipe")"
printf 'ratio qorrestore / tar -xf FILE:     %.2f\n' "$(div "$r_ours" "$r_tar")"
