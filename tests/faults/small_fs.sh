#!/bin/sh
# Runs a command with a small empty file system on a folder, in the mount
# namespace this script was started in (unshare --mount): whatever the
# command writes there beyond SIZE fails with "No space left on device", as
# on a full disk, and nothing outside the namespace ever sees the mount.
# Once the command has ended, the paths left on the small file system
# (relative, one a line, sorted) go to LISTING, since the file system is
# gone with the namespace.
#
# Usage: unshare --mount small_fs.sh SIZE FOLDER LISTING COMMAND [ARG]...
set -u
size=$1 folder=$2 listing=$3
shift 3
mount -t tmpfs -o "size=$size,mode=0700" kivo-full-disk "$folder" || exit 125
"$@"
status=$?
(cd "$folder" && find . -mindepth 1 | sort) >"$listing"
exit "$status"
