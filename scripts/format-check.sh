#!/usr/bin/env bash
# Checks every tracked C++ file against .clang-format and names the ones that differ; exits non-zero
# when any does. `git ls-files -z -- '*.cpp' '*.h' '*.mm' | xargs -0 clang-format -i` puts them right.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "format-check: clang-format is missing (Debian package clang-format)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.mm')
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P4 -n16 sh -c 'for f; do clang-format --dry-run --Werror "$f" 2>/dev/null || echo "$f"; done' check | sort)
if [ ${#bad[@]} -gt 0 ]; then
  echo "format-check: ${#bad[@]} of ${#files[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files match .clang-format"
