#!/usr/bin/env bash
# A program's manual page says everything its --help says, in the same order,
# and man reads it without a warning, as lintian runs man. Skipped (77) where
# man is not installed.
# Usage: manual_page_test.sh PROGRAM PAGE.1.gz
set -euo pipefail
program=$1
page=$2
command -v man >/dev/null || { echo "no man here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>"$work/warnings"
[ ! -s "$work/warnings" ] || { echo "FAIL: man warns about $page:"; cat "$work/warnings"; exit 1; }

# Words as man shows them: case and a closing colon aside (section titles).
words() { tr -s '[:space:]' '\n' | sed 's/:$//' | tr '[:upper:]' '[:lower:]' | grep -v '^$' || true; }
"$program" --help | sed '1s/^usage: //' | words >"$work/help"
MANWIDTH=200 man -E ascii -l "$page" 2>/dev/null | col -b | words >"$work/page"
[ -s "$work/help" ] || { echo "FAIL: $program --help printed nothing"; exit 1; }
awk 'NR == FNR { help[++n] = $0; next }
     found < n && $0 == help[found + 1] { ++found }
     END {
       if (found < n) { printf "FAIL: the page lacks --help from word %d, \"%s\", on\n", found + 1, help[found + 1]; exit 1 }
     }' "$work/help" "$work/page"
echo "$(basename "$page"): as --help says"
