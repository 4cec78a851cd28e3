#!/usr/bin/env bash
# Installs every Debian package and npm module the build and the tests need.
# Idempotent: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
  # windows, web views, tray
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # X11 input, synthetic keys, clipboard owner changes, accessibility
  libx11-dev libxi-dev libxtst-dev libxfixes-dev libxrandr-dev libatspi2.0-dev at-spi2-core
  # credentials, network, JSON, crypto, QR
  libsecret-1-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev libqrencode-dev
  # update packages (gzip-compressed tar)
  libarchive-dev
  # WebAssembly
  wabt
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool xclip x11-utils imagemagick jq dbus dbus-x11 procps psmisc
  # a real text editor for the trigger latency benchmark; a terminal and a window manager for the
  # capture tests; a panel with an XEmbed notification area for the tray test
  mousepad xterm openbox tint2
  # a compositing manager started and stopped under the popover
  xcompmgr
  # page tests in a real browser (driven by the npm module playwright-core)
  chromium
)
# Node.js with npm may come from elsewhere than Debian; only ask Debian for it when it is absent.
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs npm)

# The last check found everything installed; it still holds while neither this list nor the
# system's package database changed since.
checked=.deps-checked
dpkg_status=/var/lib/dpkg/status
packages_unchanged() {
  command -v npm >/dev/null 2>&1 && [ -f "$checked" ] && [ "$checked" -nt scripts/deps.sh ] &&
    { [ ! -f "$dpkg_status" ] || [ "$checked" -nt "$dpkg_status" ]; }
}

# One query for all packages, and the answer looked up without starting a process per package:
# a query or a grep per package made every start wait seconds on a busy machine.
missing=()
if ! packages_unchanged; then
  declare -A installed=()
  while read -r name status; do
    if [ "$status" = "install ok installed" ]; then installed[${name%%:*}]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${DEBIAN_PACKAGES[@]}" 2>/dev/null || true)
  for p in "${DEBIAN_PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Only after every package is in: a failed install above ends the script before this.
touch "$checked"

# npm modules of the pages and the page tests, pinned by package-lock.json
# A node_modules that links to another checkout's (a git worktree) belongs to that checkout: npm ci
# here would empty it through the link.
if [ -f package.json ] && [ ! -L node_modules ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "deps: installing npm modules"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
