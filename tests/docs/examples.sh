#!/usr/bin/env bash
# The manual page's EXAMPLES and the README's progress recipe, run as
# written. In the rendered page's EXAMPLES, each
# line that starts with "$ " is a command, the lines after it up to a blank
# one its output ("<tab>" standing for a tab). They run one after the other
# in one shell, in a folder holding the files they name, with the keyfold
# given first in PATH and another keyfold running all the while, as on a
# machine where several run. What each example claims is checked after it:
#   its output, where the page shows one, and status 0;
#   tail -f: it runs until stopped;
#   the alias table: lowercased as examples/aliases.plain.out;
#   the parts: joined, the bytes of one run;
#   pv -d: it follows the run it was given, not another keyfold, and the
#   run writes what it would into a file.
# The README's recipe "progress" runs in the same folder, checked as the
# page's pv -d. A run of big.txt here would end before pv has started, where
# pv has nothing to watch: for those two, out.txt is a named pipe read at
# 20 MB/s, so that the run lasts two seconds.
#
# Usage: tests/docs/examples.sh MANUAL_PAGE KEYFOLD MAKE_CORPUS
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/recipe.sh"
page=$(realpath "$1")
keyfold=$(realpath "$2")
make_corpus=$(realpath "$3")
work=$(mktemp -d)
decoy=
cleanup() {
  local status=$?
  [ -z "$decoy" ] || kill "$decoy" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "examples: $*" >&2; exit 1; }

# out.txt made a named pipe, read slowly into out.read; and made a file of
# what was read again once the run has ended.
slow_reader=
slow_output() {
  rm -f out.txt
  mkfifo out.txt
  pv -q -L 20m < out.txt > out.read &
  slow_reader=$!
}
slow_output_read() {
  wait "$slow_reader"
  rm out.txt
  mv out.read out.txt
}

mkdir "$work/bin" "$work/run"
ln -s "$keyfold" "$work/bin/keyfold"
export PATH=$work/bin:$PATH
cd "$work/run"
cp "$source_dir/examples/aliases.txt" aliases
"$make_corpus" 40000000 > big.txt
printf 'Error disk full\nWARN slow\nERROR again\n' > server.log
# Another keyfold, running until the end: finding a run by name would find
# it too.
keyfold < /dev/zero > /dev/null &
decoy=$!

# The examples: a command, then the output it shows.
mapfile -t lines < <(MANWIDTH=200 mandoc -T utf8 -O width=200 "$page" | col -bx |
  sed -n '/^EXAMPLES$/,/^[A-Z]/p' | sed 's/^ *//')
commands=0
checked=()
i=0
while [ "$i" -lt "${#lines[@]}" ]; do
  line=${lines[$i]}
  i=$((i + 1))
  case $line in '$ '*) ;; *) continue ;; esac
  command=${line#'$ '}
  expected=
  while [ "$i" -lt "${#lines[@]}" ] && [ -n "${lines[$i]}" ] && [[ ${lines[$i]} != '$ '* ]]; do
    expected+="${lines[$i]//<tab>/$'\t'}"$'\n'
    i=$((i + 1))
  done
  commands=$((commands + 1))
  echo "manual examples: \$ $command"
  status=0
  case $command in *'pv -d '*) slow_output ;; esac
  case $command in
    'tail -f '*)
      # It runs until stopped.
      (timeout 2 bash -c "$command" > output 2>&1) || status=$?
      [ "$status" -eq 124 ] || fail "$command: status $status, not running until stopped"
      ;;
    *)
      bash -c "$command" > output 2> errors || status=$?
      [ "$status" -eq 0 ] || { cat errors; fail "$command: status $status"; }
      ;;
  esac
  if [ -n "$expected" ]; then
    cmp -s output <(printf '%s' "$expected") ||
      fail "$command: gave $(od -c output | head -3), not what the page shows"
  fi
  case $command in
    *aliases.lower*) cmp aliases.lower "$source_dir/examples/aliases.plain.out"; checked+=(aliases) ;;
    'cat out.'*) keyfold -c < big.txt | cmp - out.txt; checked+=(parts) ;;
    *'pv -d '*)
      slow_output_read
      keyfold < big.txt | cmp - out.txt
      kill -0 "$decoy" || fail "the other keyfold is gone"
      checked+=(progress)
      ;;
    'tail -f '*) checked+=(log) ;;
  esac
done
for claim in aliases parts progress log; do
  [[ " ${checked[*]} " == *" $claim "* ]] || fail "no example found for: $claim"
done
echo "manual examples: all $commands commands ran as written, each as the page says"

recipe=$(recipe_text "$source_dir/README.md" progress)
echo "README's progress recipe: $recipe"
status=0
slow_output
bash -c "$recipe" > output 2> errors || status=$?
[ "$status" -eq 0 ] || { cat errors; fail "README's progress recipe: status $status"; }
slow_output_read
keyfold < big.txt | cmp - out.txt
kill -0 "$decoy" || fail "the other keyfold is gone"
echo "README's progress recipe: pv followed the run it started, beside another keyfold"
