#!/usr/bin/env bash
# The main job: build, install into a temporary install directory, back up a
# generated sample tree to a disk-file volume with qorbackup, restore it with
# qorrestore into an empty directory, and show that the two trees are equal
# (contents, and every entry's type, mode, size and link target).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/temp-install.sh

sample=$work/sample volume=$work/sample.vol restored=$work/restored
bash scripts/sample-tree.sh "$sample"
mkdir "$restored"
echo "Install directory $Qorvane"
echo "Backing up $sample to the volume $volume"
# Operator messages that are not for this terminal go to /dev/null, never
# to another user's terminal.
"$Qorvane/qorbackup" -omessagedev null -p "$sample" "$volume"
ls -l "$volume"
echo "Restoring $volume into $restored"
"$Qorvane/qorrestore" -omessagedev null -p "$restored" "$volume"

listing() {
  (cd "$1" && find . \( -type d -printf '%y %m %P\n' \) -o -printf '%y %m %s %n %l %P\n' | sort)
}
diff -r --no-dereference "$sample" "$restored"
diff <(listing "$sample") <(listing "$restored")
echo "The restored tree equals the original: $(listing "$sample" | wc -l) entries."
