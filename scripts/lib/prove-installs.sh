# shellcheck shell=sh
# Run by scripts/prove-portable as root in a throw-away layer over the Debian 11 system
# (tools/sandbox/chroot-userland), in DIR, which holds both .debs and both unpacked archives:
#   sh prove-installs.sh DIR
# Each package installs with dpkg -i, its dependencies met by Debian 11's packages, its
# program runs from /usr/bin and goes with dpkg -r; each archive's install.sh puts the program
# under a prefix, from where it runs. Then, with libcurl removed, each program says in one line
# what to install, and install.sh refuses and installs nothing. The arm64 programs run
# through qemu.
set -eu
cd "$1"
missing="cannot load libcurl.so.4: install libcurl 7.68 or newer (Debian, Ubuntu: the package libcurl4)"

for deb in tarn_*.deb; do
  echo "\$ dpkg -i $deb"
  dpkg -i "$deb"
  dpkg-query -W -f='${Package} ${Version} ${Architecture}: ${db:Status-Status}; Depends: ${Depends}\n' tarn
  echo "\$ /usr/bin/tarn --version"
  /usr/bin/tarn --version
  dpkg -r tarn >/dev/null
done

for arch in x86_64 aarch64; do
  prefix=/usr/local
  [ "$arch" = x86_64 ] || prefix=/opt/tarn-arm64
  for script in tarn-*-linux-"$arch"/install.sh; do
    echo "\$ sh $script --prefix $prefix"
    sh "$script" --prefix "$prefix"
  done
  echo "\$ $prefix/bin/tarn --version"
  "$prefix/bin/tarn" --version
  ls "$prefix/share/man/man1/tarn.1.gz" "$prefix/share/bash-completion/completions/tarn" \
    "$prefix/share/zsh/site-functions/_tarn" "$prefix/share/fish/vendor_completions.d/tarn.fish"
done

echo "\$ dpkg -r --force-depends libcurl4:amd64 libcurl4:arm64"
dpkg -r --force-depends libcurl4:amd64 libcurl4:arm64 >/dev/null 2>&1
for program in /usr/local/bin/tarn /opt/tarn-arm64/bin/tarn; do
  echo "\$ $program list"
  if out=$("$program" list 2>&1); then
    echo "tarn list worked without libcurl" >&2
    exit 1
  fi
  echo "$out"
  [ "$out" = "$missing" ] || {
    echo "that is not the line that says what to install" >&2
    exit 1
  }
done
rm -rf /usr/local/bin/tarn /opt/tarn-arm64
for script in tarn-*-linux-x86_64/install.sh; do
  echo "\$ sh $script"
  if sh "$script"; then
    echo "install.sh installed without libcurl" >&2
    exit 1
  fi
done
[ ! -e /usr/local/bin/tarn ] || {
  echo "install.sh left /usr/local/bin/tarn" >&2
  exit 1
}
