# Sourced by the scripts that run what the documents write. A recipe is the
# indented block right after a line "<!-- recipe: NAME -->" in a Markdown
# file, its four spaces of indentation taken off.
# recipe_text FILE NAME: prints it, or fails if there is none.
recipe_text() {
  local text
  text=$(awk -v name="<!-- recipe: $2 -->" '
    $0 == name { on = 1; next }
    on && /^    / { print substr($0, 5); seen = 1; next }
    on && seen && !/^$/ { exit }' "$1")
  [ -n "$text" ] || { echo "no recipe $2 in $1" >&2; return 1; }
  printf '%s\n' "$text"
}
