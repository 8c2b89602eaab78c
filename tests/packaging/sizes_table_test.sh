#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's table of sizes says what this build's server and size floor
# weigh, as scripts/sizes writes it: a change that makes the server larger
# or smaller must bring the table along.
# Usage: sizes_table_test.sh README PRESET SERVER FLOOR
set -euo pipefail
readme=$1 preset=$2
kib() { echo "$((($1 + 512) / 1024)) KiB"; }
server=$(stat -c %s "$3") floor=$(stat -c %s "$4")
want="| $(kib "$server") | $(kib "$floor") | $(kib $((server - floor))) |"
row=$(sed -n '/^<!-- sizes -->$/,/^<!-- \/sizes -->$/p' "$readme" | grep -F "| \`$preset\` |" || true)
if [[ -z $row ]]; then
  echo "$readme: no row for $preset in the table of sizes; run scripts/sizes" >&2
  exit 1
fi
if [[ $row != *"$want"* ]]; then
  echo "$readme: the row of $preset is stale; run scripts/sizes" >&2
  echo "  it says: $row" >&2
  echo "  built:   $want (server $server bytes, floor $floor bytes)" >&2
  exit 1
fi
echo "$preset: $want as the README says"
