#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the tree is not as clang-format (.clang-format)
# would write it. Fix with: clang-format -i <files>
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cc' -o -name '*.h' \) -print)
fi
unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if ((${#unformatted[@]})); then
  echo "not formatted (clang-format -i to fix): ${unformatted[*]}"
  exit 1
fi
echo "formatting: ${#files[@]} files as clang-format writes them"
