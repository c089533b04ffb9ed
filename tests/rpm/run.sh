#!/usr/bin/env bash
# The RPM package, made as a distribution makes it: the source release as
# the upstream tarball, the RPM recipe in packaging/rpm built by rpmbuild -ba
# in a private top folder, its test suite run in %check. Then rpmlint on the
# recipe, the source RPM and the binary RPM: no error, and only the
# warnings docs/releasing.md explains; the files each package holds, exactly;
# and the program taken out of the binary RPM, run on the bundled example in
# both modes, gives the example's outputs byte for byte.
#
# Where rpm has no CMake macros (Debian's rpm package), tests/rpm/fedora.macros
# gives them, as Fedora's; where rpm's database does not hold the system's
# packages (Debian again), the build dependencies are not checked by rpmbuild.
#
# Usage: tests/rpm/run.sh [keyfold-VERSION.tar.gz]
#   (without a tarball, the source release is made from this clone's commit;
#    needs rpm (rpmbuild), rpmlint, rpm2cpio, cpio, debugedit and elfutils,
#    and what building and testing keyfold need)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
recipe=$source_dir/packaging/rpm/keyfold.spec

fail() { echo "rpm: $*" >&2; exit 1; }
for tool in rpmbuild rpmspec rpmlint rpm2cpio cpio readelf; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/keyfold-rpm.XXXXXX")
trap 'rm -rf "$work"' EXIT
topdir=$work/rpmbuild
mkdir -p "$topdir/SOURCES" "$work/tmp"
options=(--define "_topdir $topdir" --define "_tmppath $work/tmp")
if [ -z "$(rpm --eval '%{?cmake:defined}')" ]; then
  options+=(--load "$here/fedora.macros")
  # find-debuginfo strips the program with it.
  command -v eu-strip >/dev/null || fail "needs eu-strip (elfutils) for the debuginfo package"
fi

query() { rpmspec "${options[@]}" -q --srpm --qf "$1" "$recipe"; }
version=$(query '%{VERSION}')
release=$(query '%{RELEASE}')
project_version=$(sed -n 's/^project(keyfold VERSION \([^ ]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ "$version" = "$project_version" ] ||
  fail "the RPM recipe is for $version, the project for $project_version: set its Version"

# Its summary and description are the Debian package's (the summary
# capitalized, as rpmlint wants it).
control=$source_dir/packaging/debian/control
control_summary=$(sed -n 's/^Description: //p' "$control")
[ "$(query '%{SUMMARY}')" = "${control_summary^}" ] ||
  fail "the RPM recipe's Summary is not packaging/debian/control's: ${control_summary^}"
diff <(query '%{DESCRIPTION}\n') \
  <(awk '/^Description:/ { on = 1; next } on && /^ / { print substr($0, 2); next } on { exit }' "$control") ||
  fail "the RPM recipe's %description is not packaging/debian/control's"

tarball=${1:-}
if [ -z "$tarball" ]; then
  cmake -S "$source_dir" -B "$work/release" -DKEYFOLD_TESTS=OFF > "$work/release.log" 2>&1 &&
    cmake --build "$work/release" --target source-release >> "$work/release.log" 2>&1 ||
    { cat "$work/release.log"; fail "the source release could not be made"; }
  tarball=$work/release/keyfold-$version.tar.gz
fi
[ "$(basename "$tarball")" = "keyfold-$version.tar.gz" ] ||
  fail "$tarball: the RPM recipe builds keyfold-$version.tar.gz"
cp "$tarball" "$topdir/SOURCES/"

# rpm on Debian knows none of the system's packages, so it would find every
# build dependency missing.
build_options=("${options[@]}")
[ -n "$(rpm -qa 2>/dev/null | head -n 1)" ] || build_options+=(--nodeps)
echo "rpm: rpmbuild -ba ${build_options[*]} $recipe"
started=$SECONDS
rpmbuild -ba "${build_options[@]}" "$recipe" > "$work/rpmbuild.log" 2>&1 ||
  { tail -n 80 "$work/rpmbuild.log"; fail "rpmbuild failed"; }
echo "rpm: built in $((SECONDS - started)) s"
# %check ran the whole suite, and every compile had the distribution's flags.
grep -E '^100% tests passed, 0 tests failed out of [1-9]' "$work/rpmbuild.log" ||
  fail "%check did not run the test suite"
flags=${CXXFLAGS:-$(rpm "${options[@]}" --eval '%{build_cxxflags}')}
grep -- ' -c .*\.cpp$' "$work/rpmbuild.log" > "$work/compiles" || fail "no compile in the build's log"
if grep -vF -m 3 -- " $flags " "$work/compiles"; then
  fail "compiles without the distribution's flags ($flags)"
fi
echo "rpm: all $(wc -l < "$work/compiles") compiles with the distribution's flags: $flags"

arch=$(rpm "${options[@]}" --eval '%{_arch}')
source_rpm=$topdir/SRPMS/keyfold-$version-$release.src.rpm
binary_rpm=$topdir/RPMS/$arch/keyfold-$version-$release.$arch.rpm
# The program's package, and the debugging information and sources apart.
diff <(printf '%s\n' "keyfold-$version-$release.$arch.rpm" \
         "keyfold-debuginfo-$version-$release.$arch.rpm" \
         "keyfold-debugsource-$version-$release.$arch.rpm") \
  <(cd "$topdir/RPMS/$arch" && ls) || fail "not the binary RPMs expected"

# No error; each warning is one that docs/releasing.md explains.
explained_warnings=(invalid-url no-manual-page-for-binary no-url-tag)
status=0
rpmlint -c "$here/rpmlint.toml" "$recipe" "$source_rpm" "$binary_rpm" > "$work/rpmlint.log" 2>&1 ||
  status=$?
cat "$work/rpmlint.log"
[ "$status" = 0 ] || fail "rpmlint: errors (status $status)"
unexplained=$(sed -n 's/^[^ ]*: W: \([^ ]*\).*/\1/p' "$work/rpmlint.log" | sort -u |
  grep -vxF -f <(printf '%s\n' "${explained_warnings[@]}") || true)
[ -z "$unexplained" ] || fail "rpmlint warnings that docs/releasing.md does not explain: $unexplained"

# What each package holds, exactly: the release and the recipe; the program,
# its manual page, README and license, and the link by which debuggers find
# the program's debugging information by its build ID.
diff <(printf '%s\n' "keyfold-$version.tar.gz" keyfold.spec) <(rpm -qlp "$source_rpm") ||
  fail "the source RPM holds other files"
mkdir "$work/source"
(cd "$work/source" && rpm2cpio "$source_rpm" | cpio -idm --quiet)
cmp "$tarball" "$work/source/keyfold-$version.tar.gz" || fail "the source RPM holds another tarball"
mkdir "$work/root"
(cd "$work/root" && rpm2cpio "$binary_rpm" | cpio -idm --quiet)
keyfold=$work/root/usr/bin/keyfold
build_id=$(readelf -n "$keyfold" | sed -n 's/^ *Build ID: //p')
[ -n "$build_id" ] || fail "the packaged keyfold has no build ID"
diff <(printf '%s\n' /usr/bin/keyfold /usr/lib/.build-id "/usr/lib/.build-id/${build_id:0:2}" \
         "/usr/lib/.build-id/${build_id:0:2}/${build_id:2}" \
         /usr/share/doc/keyfold /usr/share/doc/keyfold/README.md \
         /usr/share/licenses/keyfold /usr/share/licenses/keyfold/LICENSE \
         /usr/share/man/man1/keyfold.1.gz) \
  <(rpm -qlp "$binary_rpm") || fail "the binary RPM holds other files"
# The system's C library is loaded, and no other library: the program needs
# nothing of the C++ runtime's.
rpm -qp --requires "$binary_rpm" | grep '^libc\.so\.6(' >/dev/null ||
  fail "the packaged keyfold does not load the system's C library"
if rpm -qp --requires "$binary_rpm" | grep -E '^lib(stdc\+\+|gcc_s|m)\.so' >/dev/null; then
  fail "the packaged keyfold loads more than the C library"
fi

"$keyfold" < "$source_dir/examples/aliases.txt" | cmp - "$source_dir/examples/aliases.plain.out"
"$keyfold" -c < "$source_dir/examples/aliases.txt" | cmp - "$source_dir/examples/aliases.rotated.out"
echo "rpm: $(basename "$binary_rpm"): its files, rpmlint, and its keyfold in both modes checked"
