#!/usr/bin/env bash
# scripts/apt-deb-src against sample apt sources in a root of their own: the
# deb-src entries it derives from one-line and deb822 deb entries, and when it
# derives none.
# Usage: apt_deb_src_test.sh APT_DEB_SRC
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# sample NAME: a fresh root for case NAME; its files are written by the caller.
sample() {
  case_name=$1
  root=$work/$1
  mkdir -p "$root/etc/apt/sources.list.d"
}
# expect STATUS: runs the script on the current root; its output must be
# stdin, its exit status STATUS.
expect() {
  local want_status=$1 status=0
  "$script" --root "$root" >"$root.out" 2>"$root.err" || status=$?
  if [ "$status" != "$want_status" ] || ! diff -u - "$root.out" >"$root.diff"; then
    echo "FAIL: $case_name: exit status $status (expected $want_status), output against expected:"
    cat "$root.diff" "$root.err"
    failures=$((failures + 1))
  fi
}

sample "deb822 file, comments inside stanzas"
cat >"$root/etc/apt/sources.list.d/mirror.sources" <<'SRC'
Types: deb
# the mirror of the build farm
URIs: http://mirror.internal/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.internal/debian-security
Suites: bookworm-security
Components: main
SRC
expect 0 <<'OUT'
Types: deb-src
URIs: http://mirror.internal/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.internal/debian-security
Suites: bookworm-security
Components: main
OUT

sample "one-line files, options, comments, files apt does not read"
cat >"$root/etc/apt/sources.list" <<'SRC'
# deb-src http://mirror.internal/debian bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/local.gpg] http://mirror.internal/debian bookworm main non-free-firmware # the farm's mirror
   deb [ trusted=yes ] file:/srv/repo ./
SRC
echo "deb http://proxy.internal:3142/debian bookworm-updates main" >"$root/etc/apt/sources.list.d/updates.list"
echo "deb http://elsewhere.internal/apt stable main" >"$root/etc/apt/sources.list.d/other.list.disabled"
expect 0 <<'OUT'
Types: deb-src
URIs: http://mirror.internal/debian
Suites: bookworm
Components: main non-free-firmware
Signed-By: /etc/apt/keyrings/local.gpg

Types: deb-src
URIs: file:/srv/repo
Suites: ./
Trusted: yes

Types: deb-src
URIs: http://proxy.internal:3142/debian
Suites: bookworm-updates
Components: main
OUT

sample "deb822 with a disabled deb-src stanza and a key inline"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<'SRC'
Types: deb-src
URIs: http://mirror.internal/debian
Suites: bookworm
Components: main
Enabled: no

types: deb
uris: http://mirror.internal/debian
suites: bookworm
components: main
signed-by:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7lyC5ef
 -----END PGP PUBLIC KEY BLOCK-----
SRC
expect 0 <<'OUT'
Types: deb-src
URIs: http://mirror.internal/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7lyC5ef
 -----END PGP PUBLIC KEY BLOCK-----
OUT

sample "a one-line deb-src entry already"
printf '%s\n' "deb http://mirror.internal/debian bookworm main" \
              "deb-src http://mirror.internal/debian bookworm main" >"$root/etc/apt/sources.list"
expect 0 </dev/null

sample "a deb822 deb-src entry already"
printf '%s\n' "Types: deb deb-src" "URIs: http://mirror.internal/debian" "Suites: bookworm" "Components: main" \
  >"$root/etc/apt/sources.list.d/debian.sources"
expect 0 </dev/null

sample "no deb entry"
echo "# nothing here" >"$root/etc/apt/sources.list"
expect 1 </dev/null

[ "$failures" = 0 ] || exit 1
echo "apt-deb-src: all cases pass"
