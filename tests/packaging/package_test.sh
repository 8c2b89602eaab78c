#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of this build (amd64) and of the cross builds (armhf,
# arm64, riscv64, mips, mipsel): CPack makes each in a temporary directory,
# their control fields and file lists are checked, and each one's server,
# unpacked with dpkg-deb -x, serves a session (a cross build's under the qemu
# emulator its CPack configuration names). Nothing is installed on the
# machine. A cross build directory not there is reported, and the test then
# skips once the packages that are there have passed.
# Every package carries the source's copyright file, whose Expat terms are
# those of LICENSE.
# Usage: package_test.sh CPACK VERSION BUILD_DIR SOURCE_DIR [CROSS_BUILD_DIR...]
set -euo pipefail
cpack=$1 version=$2 native=$3 source=$4
shift 4
page=$source/man/stdsftp.8
copyright=$source/package/copyright
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The files and directories, with modes and owners, every package holds.
expected_contents() {
  cat <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/libexec/
-rwxr-xr-x root/root ./usr/libexec/stdsftp
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/stdsftp/
-rw-r--r-- root/root ./usr/share/doc/stdsftp/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/stdsftp.8.gz
EOF
}

# check_package ARCH BUILD_DIR FILE_PATTERN [RUNNER]: builds the package of
# BUILD_DIR, checks it, and serves a session from its unpacked server, run
# through RUNNER if given.
check_package() {
  local arch=$1 build=$2 pattern=$3 runner=${4:-}
  local out=$tmp/$arch
  echo "== $arch from $build"
  "$cpack" --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 ||
    { cat "$out.log" >&2; fail "cpack for $arch"; }
  local deb=$out/stdsftp_${version}_$arch.deb
  [[ -f $deb ]] || fail "no $(basename "$deb") among: $(ls "$out")"

  local info
  info=$(dpkg-deb --info "$deb")
  echo "$info"
  grep -qx ' Package: stdsftp' <<<"$info" || fail "package name"
  grep -qx " Version: $version" <<<"$info" || fail "version"
  grep -qx " Architecture: $arch" <<<"$info" || fail "architecture"
  grep -q '^ Description: ' <<<"$info" || fail "no description"
  local depends
  depends=$(sed -n 's/^ Depends: //p' <<<"$info")
  if [[ $arch != amd64 ]]; then
    [[ -z $depends ]] || fail "a static server depends on: $depends"
  else
    for lib in libc6 libstdc++6; do
      [[ $depends =~ (^|, )"$lib"\ \(\>=\ [0-9.]+\) ]] || fail "no versioned $lib in: $depends"
    done
  fi

  dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' >"$out.contents"
  expected_contents | diff -u - "$out.contents" || fail "contents of the $arch package"

  local root=$tmp/$arch-root
  dpkg-deb -x "$deb" "$root"
  local server=$root/usr/libexec/stdsftp
  local desc
  desc=$(file -b "$server")
  [[ $desc == $pattern ]] || fail "server is: $desc"
  zcat "$root/usr/share/man/man8/stdsftp.8.gz" | cmp - "$page" || fail "manual page differs"
  cmp "$root/usr/share/doc/stdsftp/copyright" "$copyright" || fail "copyright file differs"

  # sftp -D takes a program: a wrapper runs the server through its runner.
  local program=$server
  if [[ -n $runner ]]; then
    program=$tmp/$arch-server
    printf '#!/bin/sh\nexec %s %s\n' "$runner" "$server" >"$program"
    chmod +x "$program"
  fi
  mkdir "$tmp/$arch-session"
  (
    cd "$tmp/$arch-session"
    head -c 300000 /dev/urandom >up.bin
    printf 'put up.bin copy.bin\nget copy.bin back.bin\nls -l\n' >batch
    sftp -q -b batch -D "$program" >sftp.log 2>&1 || { cat sftp.log >&2; exit 1; }
    cmp up.bin copy.bin && cmp up.bin back.bin
    grep -q '^-rw-r--r--    1 root     root       300000 .* copy\.bin$' sftp.log
  ) || fail "session from the unpacked $arch server"
  echo "$(basename "$deb") served a session"
}

# The license: LICENSE's terms, from its permission notice on, are the
# copyright file's stand-alone Expat paragraph, its last (whose lines are
# indented and whose empty lines are " ."), and both name the same holders.
sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$tmp/license.terms"
awk '/^License: Expat$/ { n = NR } { line[NR] = $0 }
     END { for (i = n + 1; i <= NR; i++) print line[i] }' "$copyright" |
  sed -e 's/^ \.$//' -e 's/^ //' >"$tmp/copyright.terms"
diff -u "$tmp/license.terms" "$tmp/copyright.terms" || fail "the copyright file's terms are not LICENSE's"
holders=$(sed -n 's/^Copyright (c) \(.*\)$/\1/p' "$source/LICENSE")
[[ -n $holders ]] && grep -qx "Copyright: $holders" "$copyright" ||
  fail "LICENSE's holders ($holders) are not the copyright file's"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "the copyright file is not in the machine-readable format"

# A CPack configuration's value of VARIABLE: cpack_value CONFIG VARIABLE.
cpack_value() {
  sed -n "s/^set($2 \"\\(.*\\)\")\$/\\1/p" "$1"
}

check_package amd64 "$native" '*ELF 64-bit*x86-64*dynamically linked*, stripped'

# What `file` says of each architecture's server: word size, byte order and
# processor (big-endian MIPS is MSB), static and stripped.
declare -A kind=(
  [armhf]='ELF 32-bit LSB*ARM, EABI5'
  [arm64]='ELF 64-bit LSB*ARM aarch64'
  [riscv64]='ELF 64-bit LSB*RISC-V'
  [mips]='ELF 32-bit MSB*MIPS, MIPS32 rel2'
  [mipsel]='ELF 32-bit LSB*MIPS, MIPS32 rel2'
)
missing=()
for build in "$@"; do
  config=$build/CPackConfig.cmake
  if [[ ! -f $config ]]; then
    missing+=("$build")
    continue
  fi
  arch=$(cpack_value "$config" CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  emulator=$(cpack_value "$config" CPACK_STDSFTP_EMULATOR)
  [[ -n ${kind[$arch]-} ]] || fail "$build packages for an architecture not checked here: '$arch'"
  [[ -n $emulator ]] || fail "$build names no emulator"
  check_package "$arch" "$build" "*${kind[$arch]}*statically linked*, stripped" \
    "$(command -v "$emulator")"
done
if ((${#missing[@]})); then
  echo "no cross build in: ${missing[*]}: their packages are not checked"
  exit 77
fi
