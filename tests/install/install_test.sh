#!/bin/sh
# cmake --install into a temporary prefix: qxapp runs from its bin and reads an application, the
# web gateway runs through its link there, and their manual pages lie in share/man/man1, where man
# finds them and formats them without a warning.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test "$("$prefix/bin/qxapp" --version)" = "qxapp 3.0"
printf '\336%.0s' $(seq 26) > "$prefix/QS-.APP"
"$prefix/bin/qxapp" --read --json "$prefix/QS-.APP" | grep -q '"kind":"site"'
# The gateway runs from bin through its link, with its page's files beside it.
"$prefix/bin/qxapp-web" --help | grep -q -- '--station'
test -e "$prefix/share/qxapp/web/static/index.html"
# The stand-in board, under the package's own name, says how it is used.
"$prefix/bin/qxapp-doorboard" 2>&1 | grep -q -- '^usage: qxapp-doorboard --station'
for name in qxapp qxapp-web qxapp-doorboard; do
  page=$prefix/share/man/man1/$name.1
  test "$(MANPATH=$prefix/share/man man -w $name)" = "$page"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "man warns about $name(1):"
    echo "$warnings"
    exit 1
  fi
done
page=$prefix/share/man/man1/qxapp.1
for section in SYNOPSIS KEYS "READING APPLICATIONS" ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  MANWIDTH=80 man -l "$page" | grep -qx "$section" || { echo "no section $section"; exit 1; }
done
echo "installed qxapp, qxapp-web, qxapp-doorboard and their manual pages into a temporary prefix"
