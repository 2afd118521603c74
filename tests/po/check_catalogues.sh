#!/usr/bin/env bash
# Every catalogue in po/LINGUAS translates every text the sources mark today (a template
# made afresh, not the committed one), with nothing fuzzy or untranslated left, and passes
# msgfmt's checks.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$source_dir/scripts/make_pot.sh" "$work/fresh.pot" >/dev/null 2>"$work/xgettext.err" || {
  cat "$work/xgettext.err" >&2; exit 1; }
status=0
while read -r lang; do
  case "$lang" in ''|'#'*) continue ;; esac
  po="$source_dir/po/$lang.po"
  msgfmt --check --statistics -o /dev/null "$po" 2>"$work/stats" || { cat "$work/stats" >&2; status=1; continue; }
  if grep -q "fuzzy\|untranslated" "$work/stats"; then
    echo "$lang.po: $(cat "$work/stats")" >&2; status=1
  fi
  # msgcmp: every text of the fresh template has a translation in the catalogue.
  msgcmp "$po" "$work/fresh.pot" || status=1
done < "$source_dir/po/LINGUAS"
exit $status
