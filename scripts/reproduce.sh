#!/usr/bin/env bash
# `make reproduce`: builds the Debian package of the current commit twice, in two fresh
# clones at paths of different lengths and under different umasks, without ccache (a shared
# cache could hand both builds the same objects, or objects from a third tree), and
# compares the bytes. On a difference it names the first member that differs, runs
# diffoscope where it is installed, and keeps both trees for a look.
set -euo pipefail

source=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$source" rev-parse HEAD)
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
  echo "reproduce: uncommitted changes are left out; this builds ${commit:0:12} as committed" >&2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-reproduce.XXXXXX")
first="$work/a"
second="$work/a-second-checkout-of-it/b"

# build_in <folder> <umask>: a clone of the commit there, and `make deb` in it.
build_in() {
  local dir=$1 log="$1.log"
  mkdir -p "$dir"
  echo "reproduce: building ${commit:0:12} in $dir (log: $log)"
  if ! (
    # Chained: errexit does not hold inside the condition of an `if`.
    umask "$2" && cd "$dir" && git init -q . &&
    { git fetch -q "$source" "$commit" 2>/dev/null || git fetch -q "$source" HEAD; } &&
    git checkout -q --detach FETCH_HEAD &&
    # Only what the package holds; the tests do not change it and would double the time.
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_TESTS=OFF &&
    make deb
  ) > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "reproduce: the build in $dir failed; see $log" >&2
    return 1
  fi
}

export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER SOURCE_DATE_EPOCH
# Both at once: neither waits for the other's share of the cores.
build_in "$first" 0022 & pid_a=$!
build_in "$second" 0002 & pid_b=$!
failed=0
wait "$pid_a" || failed=1
wait "$pid_b" || failed=1
if [ "$failed" = 1 ]; then
  echo "reproduce: builds kept in $work" >&2
  exit 2
fi

deb_a=$(echo "$first"/build/tarsel-wallet_*.deb)
deb_b=$(echo "$second"/build/tarsel-wallet_*.deb)
if cmp -s "$deb_a" "$deb_b"; then
  echo "reproduce: the two packages are the same bytes:"
  (cd "$first/build" && sha256sum "$(basename "$deb_a")")
  rm -rf "$work"
  exit 0
fi

echo "reproduce: the packages differ ($(stat -c %s "$deb_a") and $(stat -c %s "$deb_b") bytes)" >&2
# The first differing member: the ar members in order, then inside a differing tar its
# listing (names, modes, owners, times) and the files' contents.
mkdir -p "$work/members-a" "$work/members-b"
(cd "$work/members-a" && ar x "$deb_a")
(cd "$work/members-b" && ar x "$deb_b")
if ! diff <(ar tv "$deb_a") <(ar tv "$deb_b") >&2; then
  echo "reproduce: the ar headers differ (above)" >&2
fi
for member in $(ar t "$deb_a"); do
  if cmp -s "$work/members-a/$member" "$work/members-b/$member"; then
    continue
  fi
  echo "reproduce: first differing member: $member" >&2
  case "$member" in
    *.tar*)
      if ! diff <(tar -tvf "$work/members-a/$member") <(tar -tvf "$work/members-b/$member") >&2; then
        echo "reproduce: the listings of $member differ (above)" >&2
      fi
      mkdir -p "$work/tree-a/$member" "$work/tree-b/$member"
      tar -xf "$work/members-a/$member" -C "$work/tree-a/$member"
      tar -xf "$work/members-b/$member" -C "$work/tree-b/$member"
      diff -rq "$work/tree-a/$member" "$work/tree-b/$member" >&2 || true
      ;;
  esac
  break
done
if command -v diffoscope > /dev/null; then
  diffoscope "$deb_a" "$deb_b" >&2 || true
else
  echo "reproduce: diffoscope is not installed; it would show each difference" >&2
fi
echo "reproduce: both builds are kept in $work" >&2
exit 1
