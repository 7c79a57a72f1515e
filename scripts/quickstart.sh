#!/usr/bin/env bash
# Builds the library, creates a sample installation in a temporary folder
# with a registry of its own, and drives the library through its C
# interface as an administrator's program would (examples/admin_settings.c):
# a first run creates the settings and changes three of them, a second run
# reads them back from the saved settings file. Needs no root.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/deps.sh

LAUNCH=()
if command -v ccache >/dev/null; then LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

echo "== build"
cmake -S . -B build -G Ninja "${LAUNCH[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target api tolvane-reg

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-quickstart-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
INSTALL="$WORK/server"
mkdir -p "$INSTALL" "$WORK/registry"
export TOLVANE_REGISTRY="$WORK/registry"

echo "== sample installation in $INSTALL"
build/bin/tolvane-reg set 'HKLM\Software\Brackmoor\Halvoren RevoZaviro' InstallDir "$INSTALL"
build/bin/tolvane-reg get 'HKLM\Software\Brackmoor\Halvoren RevoZaviro' InstallDir

echo "== compile examples/admin_settings.c (C99, api.h only)"
gcc -std=c99 -Wall -Wextra -Werror -I include examples/admin_settings.c \
  -L build/lib -lapi -Wl,-rpath,"$ROOT/build/lib" -o "$WORK/admin_settings"

echo "== first run: new installation, set and save"
"$WORK/admin_settings" setup "$INSTALL"
if [ ! -s "$INSTALL/config/settings.cfg" ]; then
  echo "FAILED: $INSTALL/config/settings.cfg was not written"
  exit 1
fi
echo "settings.cfg: $(stat -c %s "$INSTALL/config/settings.cfg") bytes"

echo "== second run: read back from settings.cfg"
"$WORK/admin_settings" check

echo "== quickstart ok"
