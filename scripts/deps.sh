#!/usr/bin/env bash
# Installs the Debian packages the project needs when any is missing.
# Quiet and idempotent: nothing is fetched when all are present.
set -euo pipefail

PACKAGES=(
  gcc g++ binutils cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpam0g-dev passwd
  zlib1g-dev
  libcrypto++-dev python3-cryptography
  libsqlite3-dev sqlite3
  libxml2-utils
  dnsmasq-base bind9-dnsutils
  openssl ca-certificates idn2 nginx-light curl
  tzdata
  python3
  libldap-2.5-0 libldap-dev slapd ldap-utils
  gsasl
  clang libclang-rt-14-dev
  zip unzip
  dovecot-pop3d dovecot-imapd
  python3-scipy
  razor
  python3-spf python3-dnspython
  python3-dkim
  libpcre2-dev libvectorscan-dev
  spamassassin spamd spamc
  clamav
  python3-aiosmtpd
  tinyproxy-bin
  libmariadb-dev mariadb-server
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as slapd would start the machine's own service: a
  # policy-rc.d answering 101 refuses every start while installing. One that
  # is already there is left alone; ours is removed afterwards.
  policy=/usr/sbin/policy-rc.d
  ours=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    ours=1
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if ((ours)); then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
fi
