#!/usr/bin/env bash
# A new packager's path on a clean machine: a fresh minimal Debian root made
# by debootstrap from the mirror this machine's apt uses, with nothing added
# to it (no sudo, no answer given to apt for it), an ordinary user in it, a
# clone of this repository in that user's home, and the README's blocks run
# there as written, in the README's order, each from the top of the clone:
# the dependencies, the Quick start's two commands, the install, the Debian
# package and its install, the Debian source package. The blocks the README
# says to run as root run as root, the others as the user. Then lintian on
# the source package and its .deb: no tag above info.
#
# The root's mounts (/proc, /dev, /sys) live in a mount namespace of this
# run, and the root is removed on exit, also on failure. Packages that
# debootstrap and apt download are kept between runs in a folder outside
# the repository (KEYFOLD_CLEAN_ROOT_CACHE, default
# /var/cache/keyfold-ci/clean-root); the root itself is made anew each run.
#
# Usage: tests/clean-root/run.sh   (as root, with debootstrap and git)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/recipe.sh"
readme=$source_dir/README.md
started=$SECONDS
cache=${KEYFOLD_CLEAN_ROOT_CACHE:-/var/cache/keyfold-ci/clean-root}
blocks=(dependencies quick-start quick-start-tests install deb deb-install source-package)
# Those the README runs as root.
root_blocks=(dependencies install deb-install)

fail() { echo "clean root: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root"
command -v debootstrap >/dev/null || fail "needs debootstrap"

# This machine's release, and the mirror its apt takes it from: a one-line
# "deb URI SUITE ..." or a deb822 stanza whose Suites name it.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$({ cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
  awk -v suite="$suite" '$1 == "deb" { sub(/ \[[^]]*\]/, ""); if ($3 == suite) { print $2; exit } }')
if [ -z "$mirror" ]; then
  mirror=$({ cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | awk -v suite="$suite" '
    BEGIN { RS = "" }
    {
      uri = ""; found = 0
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) { split(lines[i], f, /[ \t]+/); uri = f[2] }
        if (lines[i] ~ /^Suites:/) {
          m = split(lines[i], s, /[ \t]+/)
          for (j = 2; j <= m; j++) if (s[j] == suite) found = 1
        }
      }
      if (found && uri != "") { print uri; exit }
    }')
fi
[ -n "$mirror" ] || fail "no mirror for $suite in /etc/apt/sources.list*"

mkdir -p "$cache/debootstrap" "$cache/apt"
run=$(mktemp -d "${TMPDIR:-/var/tmp}/keyfold-clean-root.XXXXXX")
root=$run/root
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # The mounts went with the namespace; what is left is files.
  rm -rf --one-file-system "$run"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "clean root: debootstrap --variant=minbase $suite from $mirror"
debootstrap --variant=minbase --cache-dir="$cache/debootstrap" \
  "$suite" "$root" "$mirror" > "$run/debootstrap.log" 2>&1 ||
  { tail -n 30 "$run/debootstrap.log"; fail "debootstrap failed"; }
echo "clean root: made in $((SECONDS - started)) s"

# The packager: an ordinary user, who builds; root installs.
chroot "$root" useradd --create-home --shell /bin/bash packager
echo "127.0.1.1 $(hostname)" >> "$root/etc/hosts"
git clone -q "$source_dir" "$root/home/packager/keyfold"
chroot "$root" chown -R packager:packager /home/packager/keyfold

# The blocks, as the README writes them, one script each.
mkdir "$root/keyfold-ci"
for name in "${blocks[@]}"; do
  recipe_text "$readme" "$name" > "$root/keyfold-ci/$name.sh"
done
debian_version=$(sed -n '1s/^keyfold (\([^)]*\)).*/\1/p' "$source_dir/packaging/debian/changelog")
cat > "$root/keyfold-ci/inside.sh" <<EOF
set -euo pipefail
# A login's environment, nothing of this run's.
as_packager() {
  runuser -u packager -- env -i HOME=/home/packager USER=packager LOGNAME=packager \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "\$@"
}
as_root() {
  env -i HOME=/root USER=root LOGNAME=root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "\$@"
}
for name in ${blocks[*]}; do
  as=as_packager
  case " ${root_blocks[*]} " in *" \$name "*) as=as_root ;; esac
  echo "clean root: the README's block \$name, \${as#as_}:"
  sed 's/^/    /' "/keyfold-ci/\$name.sh"
  start=\$SECONDS
  \$as bash -euo pipefail -c 'cd /home/packager/keyfold && . "\$1"' sh "/keyfold-ci/\$name.sh" \
    > "/keyfold-ci/\$name.log" 2>&1 < /dev/null ||
    { tail -n 60 "/keyfold-ci/\$name.log"; echo "clean root: block \$name failed"; exit 1; }
  echo "clean root: block \$name passed in \$((SECONDS - start)) s"
done
tail -n 3 /keyfold-ci/quick-start-tests.log
grep -E '^[0-9]+% tests passed' /keyfold-ci/source-package.log
cd /home/packager/keyfold
for keyfold in /usr/local/bin/keyfold /usr/bin/keyfold; do
  "\$keyfold" -c < examples/aliases.txt | cmp - examples/aliases.rotated.out
done
echo "clean root: keyfold installed from source and from the package, both right"
as_packager lintian --pedantic --display-info --fail-on error,warning \
  /home/packager/keyfold_$debian_version.dsc /home/packager/keyfold_${debian_version}_\$(dpkg --print-architecture).deb
echo "clean root: lintian: no tag above info on the source package and its .deb"
EOF

# Runs a script of /keyfold-ci in the root, in a mount namespace of its own:
# the root's /proc, /dev and /sys, and apt's downloads kept in the cache.
in_root() {
  unshare --mount --propagation private bash -euo pipefail -c '
    root=$1 cache=$2 script=$3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount --bind "$cache" "$root/var/cache/apt/archives"
    exec chroot "$root" bash "/keyfold-ci/$script"
  ' sh "$root" "$cache/apt" "$1"
}
in_root inside.sh
echo "clean root: the README's steps passed as written, in $((SECONDS - started)) s"

# The RPM package in the same root: rpm's tools from Debian, then
# tests/rpm/run.sh as the packager, on the source release that the README's
# steps made.
rpm_started=$SECONDS
cat > "$root/keyfold-ci/rpm.sh" <<EOF_RPM
set -euo pipefail
DEBIAN_FRONTEND=noninteractive apt-get install -y rpm rpmlint rpm2cpio cpio elfutils > /keyfold-ci/rpm-install.log 2>&1 ||
  { tail -n 30 /keyfold-ci/rpm-install.log; exit 1; }
runuser -u packager -- env -i HOME=/home/packager USER=packager LOGNAME=packager \
  PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
  bash /home/packager/keyfold/tests/rpm/run.sh /home/packager/keyfold/build/keyfold-${debian_version%-*}.tar.gz
EOF_RPM
in_root rpm.sh
echo "clean root: the RPM package built, linted and checked in $((SECONDS - rpm_started)) s"
