#!/usr/bin/env bash
# The style of the tree: C++ by clang-format (.clang-format), Python by ruff (pyproject.toml).
#   scripts/lint.sh         check; lists what is off and fails
#   scripts/lint.sh --fix   applies the layout: clang-format in place, ruff's import order and white space
# Both tools come from `scripts/setup.sh --lint`.
set -euo pipefail
cd "$(dirname "$0")/.."
RUFF=.venv/bin/ruff
command -v clang-format >/dev/null && [ -x "$RUFF" ] || { echo "lint: run scripts/setup.sh --lint first" >&2; exit 1; }

mapfile -t CXX_FILES < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${CXX_FILES[@]}"
  "$RUFF" check --quiet --fix --select I,W .
  exit 0
fi
status=0
clang-format --dry-run -Werror "${CXX_FILES[@]}" || { echo "lint: C++ layout differs (scripts/lint.sh --fix)"; status=1; }
"$RUFF" check --quiet . || { echo "lint: Python checks failed"; status=1; }
exit $status
