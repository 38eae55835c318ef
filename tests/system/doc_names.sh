#!/usr/bin/env bash
# Every name that docs/architecture.md sets in backticks as code (a C++ or CMake identifier, with
# Class:: in front or () behind) stands in the sources: a renamed or removed one fails here.
# Paths, texts and commands in backticks are not names and are left alone.
set -euo pipefail
src=${KESTOVA_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
doc="$src/docs/architecture.md"
cd "$src"
missing=()
checked=0
while IFS= read -r name; do
  word=${name%()}
  word=${word##*::}
  [ -n "$word" ] || continue
  checked=$((checked + 1))
  git grep -qw -e "$word" -- ':!docs/*.md' ':!README*.md' || missing+=("$name")
done < <(grep -o '`[^`]*`' "$doc" | tr -d '`' | grep -E '^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_~][A-Za-z0-9_]*)*(\(\))?$' | sort -u)
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: ${#missing[@]} of $checked names in docs/architecture.md stand nowhere in the sources:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "ok: all $checked names in docs/architecture.md stand in the sources"
