#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its SVG. The PNGs are committed; run this
# after changing the SVG.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)/data/icons/hicolor"
svg="$root/scalable/apps/org.tarsel.Wallet.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$root/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" -o "$root/${size}x${size}/apps/org.tarsel.Wallet.png" "$svg"
done
