#!/usr/bin/env bash
# Makes a sample tree to back up: nested directories, files from empty to a
# few megabytes (text and binary), names with spaces, symbolic and hard
# links, files of several modes.
#   scripts/sample-tree.sh DIR [SMALL [LARGE [MIB]]]
# makes DIR with 2 x SMALL small files (default 200) and LARGE large ones
# (default 3) of MIB MiB each (default 2).
set -euo pipefail
dir=$1
small=${2:-200}
large=${3:-3}
mib=${4:-2}
mkdir -p "$dir"
cd "$dir"
mkdir -p docs/notes "src/lib/deep/er" "with space" empty-dir
printf '' >empty
echo "hello, world" >docs/readme.txt
for i in $(seq 1 "$small"); do
  d=src/lib/d$((i % 10))
  mkdir -p "$d"
  head -c $(( (i * 37) % 9000 )) /dev/urandom >"$d/f$i.bin"
  seq 1 $((i % 50)) >"$d/f$i.txt"
done
for i in $(seq 1 "$large"); do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"src/lib/deep/er/big$i.dat"
done
echo "a file with a space" >"with space/a file.txt"
printf 'secret\n' >docs/private && chmod 0600 docs/private
printf '#!/bin/sh\necho hi\n' >docs/run.sh && chmod 0755 docs/run.sh
ln -s readme.txt docs/link-to-readme
ln -s ../missing docs/dangling
ln docs/readme.txt docs/notes/hardlink.txt
