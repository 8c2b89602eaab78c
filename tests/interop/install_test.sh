#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` delivers the server in libexec/, its manual page and the
# copyright file, nothing else, and the installed server serves a session.
# Usage: install_test.sh CMAKE BUILD_DIR BUILT_BINARY
set -euo pipefail
cmake=$1 build=$2 built=$3
page=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../man" && pwd)/stdsftp.8
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
installed=$tmp/prefix/libexec/stdsftp
files=$(cd "$tmp/prefix" && find . -type f -o -type l | sort)
expected='./libexec/stdsftp
./share/doc/stdsftp/copyright
./share/man/man8/stdsftp.8.gz'
if [[ $files != "$expected" ]]; then
  echo "installed files: $files" >&2
  exit 1
fi
test -x "$installed"
cmp "$built" "$installed"
zcat "$tmp/prefix/share/man/man8/stdsftp.8.gz" | cmp - "$page"

mkdir "$tmp/work"
cd "$tmp/work"
head -c 100000 /dev/urandom >up.bin
printf 'put up.bin copy.bin\nget copy.bin back.bin\n' >batch
sftp -q -b batch -D "$installed" >"$tmp/sftp.log" 2>&1 || { cat "$tmp/sftp.log" >&2; exit 1; }
cmp up.bin copy.bin
cmp up.bin back.bin
echo "installed $installed and served a session"
