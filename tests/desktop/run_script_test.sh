#!/usr/bin/env bash
# scripts/run, asked what it would start (--dry-run): the demo puts the reference companion first
# on PATH; --real-profile leaves PATH as the user has it, so that the user's own companion is
# found as the installed program would find it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
companion_dir=$root/build/release/tools/reference-companion
desktop=$root/build/release/desktop/quillmore-manager-desktop

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

user_path=/usr/local/bin:/usr/bin:/bin
demo=$(PATH=$user_path "$root/scripts/run" --dry-run --version)
real=$(PATH=$user_path "$root/scripts/run" --dry-run --real-profile --version)
echo "demo: $demo"
echo "real profile: $real"
[[ $demo == "PATH=$companion_dir:$user_path"$'\n'"exec $desktop --version" ]] || fail "the demo's command: $demo"
[[ $real == "PATH=$user_path"$'\n'"exec $desktop --version" ]] || fail "the real profile's command: $real"
