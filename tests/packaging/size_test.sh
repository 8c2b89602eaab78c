#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A static server stays within LIMIT KiB of the size floor, the trivial
# program built with the same compiler and flags.
# Usage: size_test.sh SERVER FLOOR LIMIT_KIB
set -euo pipefail
server=$(stat -c %s "$1") floor=$(stat -c %s "$2") limit=$(($3 * 1024))
echo "server $server bytes, floor $floor bytes: $((server - floor)) over, limit $limit"
((server - floor <= limit))
