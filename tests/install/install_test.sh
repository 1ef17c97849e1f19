#!/bin/sh
# cmake --install into a temporary prefix: qxapp runs from its bin and reads an application,
# and its manual page lies in share/man/man1, where man finds it and formats it without a warning.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test "$("$prefix/bin/qxapp" --version)" = "qxapp 3.0"
printf '\336%.0s' $(seq 26) > "$prefix/QS-.APP"
"$prefix/bin/qxapp" --read --json "$prefix/QS-.APP" | grep -q '"kind":"site"'
page=$prefix/share/man/man1/qxapp.1
test "$(MANPATH=$prefix/share/man man -w qxapp)" = "$page"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man warns about qxapp(1):"
  echo "$warnings"
  exit 1
fi
for section in SYNOPSIS KEYS "READING APPLICATIONS" ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  MANWIDTH=80 man -l "$page" | grep -qx "$section" || { echo "no section $section"; exit 1; }
done
echo "installed qxapp and qxapp(1) into a temporary prefix"
