#!/usr/bin/env bash
# Fails when a C++ file of the project is not clang-format clean; --fix rewrites them instead.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
# Versions of clang-format disagree on the same style file: only the pinned one decides.
fmt=$(command -v clang-format-14) || {
  echo "clang-format-14 is missing (scripts/setup.sh installs it); no other version may decide." >&2
  exit 1
}
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = "--fix" ]; then
  "$fmt" -i "${files[@]}"
else
  "$fmt" --dry-run -Werror "${files[@]}"
fi
