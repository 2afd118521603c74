#!/usr/bin/env bash
# Makes po/tarsel-wallet.pot from the files po/POTFILES names: C++ texts marked with _(),
# N_(), C_() and NC_(), the GtkBuilder menu's translatable labels, and the desktop entry's
# and the AppStream metadata's texts. Run from the project's folder (`make pot`), then
# `msgmerge --update po/<language>.po po/tarsel-wallet.pot` for each catalogue.
# `make_pot.sh OUT` writes the template to OUT instead.
set -euo pipefail
out=${1:+$(realpath -m "$1")}
cd "$(dirname "$0")/.."

pot=${out:-po/tarsel-wallet.pot}
version=$(sed -n 's/^project(TarselWallet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mapfile -t files < <(grep -v '^\s*\(#\|$\)' po/POTFILES)

pick() { local f; for f in "${files[@]}"; do [[ "$f" == $1 ]] && echo "$f"; done; return 0; }
mapfile -t cpp < <(pick '*.h'; pick '*.cpp')
mapfile -t ui < <(pick '*.ui')
mapfile -t desktop < <(pick '*.desktop.in')
mapfile -t metainfo < <(pick '*.metainfo.xml.in')

common=(--from-code=UTF-8 --package-name=tarsel-wallet "--package-version=$version" --sort-by-file
        --add-comments=TRANSLATORS: -o "$pot")
rm -f "$pot"
xgettext "${common[@]}" --language=C++ --keyword=_ --keyword=N_ --keyword=C_:1c,2 --keyword=NC_:1c,2 "${cpp[@]}"
xgettext "${common[@]}" --join-existing --language=Glade "${ui[@]}"
xgettext "${common[@]}" --join-existing --language=Desktop "${desktop[@]}"
its=$(ls /usr/share/gettext/its/metainfo.its /usr/share/gettext-*/its/metainfo.its 2>/dev/null | head -n 1)
xgettext "${common[@]}" --join-existing --its="$its" "${metainfo[@]}"
echo "make_pot: wrote $pot"
