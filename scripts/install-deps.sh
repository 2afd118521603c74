#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the host needs.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

# `install-deps.sh browser`: only the headless browser the snapshot benchmark compares
# against; large, so `make bench` asks for it when it runs and nothing else needs it.
if [ "${1:-}" = "browser" ]; then
  packages=(chromium)
else
packages=(
  # build
  cmake make g++ pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libdbusmenu-glib-dev  # the tray menu, exported for panels
  libwayland-dev wayland-protocols  # asking a Wayland compositor for attention when Open comes without a token
  nlohmann-json3-dev libicu-dev libssl-dev libtss2-dev libtss2-tcti-swtpm0
  libsystemd-dev  # sd-bus for the unlock service: it reads a message into one buffer and parses a body only as it is read
  gettext  # msgfmt for the catalogues and the translated desktop files; xgettext for `make pot`
  libgtest-dev libgmock-dev libbenchmark-dev libx11-dev
  # run
  dbus dbus-x11 fonts-dejavu-core locales
  librsvg2-common  # the SVG loader panels draw the tray icon with
  adwaita-icon-theme  # the fingerprint icon (auth-fingerprint-symbolic) beside the prompt's texts
  # tests
  xvfb xauth x11-utils openbox xdotool python3 python3-dbusmock python3-gi gir1.2-glib-2.0 python3-pil
  swtpm swtpm-tools valgrind imagemagick
  python3-cryptography  # the unlock service's tests check its key agreement against software ECDH
  haskell-gtk-sni-tray-utils  # a real tray panel: gtk-sni-tray-standalone
  at-spi2-core gir1.2-atspi-2.0  # the accessibility bus, through which a test reads the prompt's texts
  lxqt-panel  # a panel that shows no label, only the item's tooltip, and draws icons as they are
  sway waybar grim  # a Wayland panel (waybar under a headless sway) and its screenshots
  # the real fingerprint daemon on its virtual test device, and what switches users in tests
  fprintd libfprint-2-2 util-linux
  # install and package checks, the Wayland test
  desktop-file-utils appstream lintian dpkg-dev fakeroot file librsvg2-bin weston libglib2.0-bin
)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Locales the tests format numbers in; generated only when absent.
locales=(en_US.UTF-8 de_DE.UTF-8)

has_locale() {
  # locale -a spells them in lower case without the dash: en_US.utf8
  local name="${1%%.*}.utf8"
  locale -a 2>/dev/null | grep -qx "$name"
}

missing_locales=()
for l in "${locales[@]}"; do
  has_locale "$l" || missing_locales+=("$l")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_locales[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] || echo "install-deps: missing packages: ${missing[*]}" >&2
  [ ${#missing_locales[@]} -eq 0 ] || echo "install-deps: missing locales: ${missing_locales[*]}" >&2
  echo "install-deps: run as root (or: sudo bash $0)" >&2
  exit 1
fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ${#missing_locales[@]} -ne 0 ]; then
  echo "install-deps: generating ${missing_locales[*]}"
  for l in "${missing_locales[@]}"; do
    grep -qx "$l UTF-8" /etc/locale.gen 2>/dev/null || echo "$l UTF-8" >> /etc/locale.gen
  done
  locale-gen >/dev/null
fi
