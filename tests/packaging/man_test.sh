#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page renders on a terminal without a single warning from groff
# (every warning on), nor from mandoc's lint where mandoc is installed.
# Usage: man_test.sh PAGE
set -euo pipefail
page=$1
command -v groff >/dev/null || { echo "groff not found: install groff-base" >&2; exit 1; }
warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
if [[ -n $warnings ]]; then
  echo "groff: $warnings" >&2
  exit 1
fi
if command -v mandoc >/dev/null; then
  mandoc -Tlint -Wwarning "$page"
fi
echo "$page renders without warnings"
