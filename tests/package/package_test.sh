#!/bin/bash
# The Debian package as an operator meets it: tools/make-deb builds it, lintian checks it, its file
# list holds what a host needs; then, as root on a machine without the package (a throwaway test
# machine), it is installed and tried: the installed sshd configuration passes `sshd -t`, an
# applicant applies over ssh to the installed station's sshd (on a private port), one in chromium
# through the installed gateway running as its account, and one through a door run by a board's
# user with the package's stand-in board; a staff member reads all three and no session account
# reads another's. Removing keeps the applications; purging says so, and what to remove of the
# staff's sshd block, and everything is taken away again at the end.
#   package_test.sh                    (ctest runs it so; exit status 77: skipped)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
spool=/var/spool/qxapp
work=$(mktemp -d /tmp/qxpkg.XXXXXX)
fail() { echo "FAIL: $*" >&2; exit 1; }
pids=()
review_conf=/etc/ssh/sshd_config.d/qxapp-review.conf
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${made_review_conf:-}" ] && rm -f "$review_conf"
  [ -n "${tmux:-}" ] && $tmux kill-server 2>/dev/null || true
  if [ -n "${installed:-}" ]; then
    sleep 0.5
    dpkg -s qxapp >/dev/null 2>&1 && apt-get purge -y -qq -o DPkg::Lock::Timeout=120 qxapp >/dev/null 2>&1
    rm -rf "$spool"
    for user in qxpkgstaff qxpkgbbs apply qxweb; do
      getent passwd "$user" >/dev/null && userdel "$user" 2>/dev/null
    done
    for group in qxstation qxstaff; do
      getent group "$group" >/dev/null && groupdel "$group" 2>/dev/null
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Until this returns 0 (at most $1 seconds): "$@" after the first.
eventually() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listens() { ss -ltnH "sport = :$1" | grep -q .; }

deb=$("$top/tools/make-deb" "$work/out" | grep '/qxapp_[^/]*\.deb$') || fail "tools/make-deb"
echo "built $(basename "$deb")"

# lintian: no error, and no warning but this one: the first changelog entry closes no bug that
# asks for the package in Debian's archive (an "ITP"), which it is not made for.
expected='initial-upload-closes-no-bugs'
tags=$(lintian --no-tag-display-limit "$deb" 2>&1 | grep -v 'running with root privileges' || true)
echo "$tags" | grep -E '^[EW]: ' || true
if echo "$tags" | grep -q '^E: '; then fail "lintian reports errors"; fi
unexpected=$(echo "$tags" | grep '^W: ' | grep -Ev ": ($expected)( |$)" || true)
[ -z "$unexpected" ] || fail "lintian warns of what is not explained: $unexpected"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in /usr/bin/qxapp /usr/bin/qxapp-web /usr/share/man/man1/qxapp.1.gz \
    /usr/bin/qxapp-doorboard /usr/share/man/man1/qxapp-doorboard.1.gz \
    /usr/share/doc/qxapp/station/README.md /usr/share/doc/qxapp/web/README.md \
    /usr/share/doc/qxapp/door/README.md /usr/share/doc/qxapp/examples/review-sshd.conf \
    /usr/share/qxapp/web/qxapp-web /usr/share/qxapp/web/static/index.html \
    /usr/lib/qxapp/qxapp-station-sshd /etc/qxapp-station/sshd_config \
    /etc/pam.d/qxapp-station-sshd /lib/systemd/system/qxapp-station.service \
    /lib/systemd/system/qxapp-web.service; do
  echo "$files" | grep -qx "$path" || fail "the package has no $path"
done
conffiles=$(dpkg-deb -I "$deb" conffiles)
for path in /etc/qxapp-station/sshd_config /etc/pam.d/qxapp-station-sshd; do
  echo "$conffiles" | grep -qx "$path" || fail "$path is not a conffile"
done
echo "lintian and the file list: as expected"

if [ "$(id -u)" != 0 ]; then
  echo "not root: the package is not installed here (the test machine runs this as root)"
  exit 77
fi
if dpkg -s qxapp >/dev/null 2>&1 || [ -e "$spool" ] || getent passwd apply >/dev/null ||
    getent passwd qxweb >/dev/null || getent group qxstaff >/dev/null; then
  echo "qxapp, its folder or its accounts are on this machine already: not installed over them"
  exit 77
fi
exec 9>/run/lock/qxapp-package-test.lock
flock 9
installed=1
install_deb() { apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$deb" 2>&1 ||
                  fail "apt-get install $deb"; }
purge() { apt-get purge -y -o DPkg::Lock::Timeout=120 qxapp 2>&1; }

# Installed and purged before anything arrived: nothing is left. The install says what comes
# next.
said=$(install_deb) || exit 1
for next in 'systemctl enable --now qxapp-station' 'systemctl enable --now qxapp-web' \
    'adduser SOMEONE qxstaff' '--host apply@HOST' "says apply@$(hostname) until" \
    'qxapp-doorboard --station /tmp/spool' '/usr/share/doc/qxapp/station/README.md'; do
  echo "$said" | grep -qF -- "$next" || fail "the install did not say '$next': $said"
done
purge >/dev/null
for account in apply qxweb; do ! getent passwd $account >/dev/null || fail "purge left $account"; done
[ ! -e "$spool" ] && [ ! -e /etc/qxapp-station ] || fail "purge left the station's files"

install_deb >/dev/null
! pgrep -f qxapp-station-sshd >/dev/null || fail "the install started the station's sshd"
! pgrep -f /usr/bin/qxapp-web >/dev/null || fail "the install started the gateway"
[ -z "$(find /etc/systemd/system -name 'qxapp-*')" ] || fail "the install enabled a unit"
# Every guide or example the manual pages name is there, and so is every file the station
# guide links to beside it.
for doc in $(zcat /usr/share/man/man1/qxapp*.1.gz | sed 's/\\-/-/g' |
    grep -o '/usr/share/doc/qxapp/[^ ]*[a-z]' | sort -u) \
    /usr/share/doc/qxapp/station/review-sshd.conf /usr/share/doc/qxapp/station/notify/mail; do
  [ -e "$doc" ] || fail "$doc, named in the manual pages or linked from the guide, is missing"
done
grep -q '^apply:[!*]' /etc/shadow || fail "apply's password is not locked"
useradd --no-create-home --shell /bin/sh --groups qxstaff qxpkgstaff
useradd --system --no-create-home --shell /usr/sbin/nologin --groups qxstation qxpkgbbs

mkdir -p /run/sshd
out=$(/usr/lib/qxapp/qxapp-station-sshd -t -f /etc/qxapp-station/sshd_config 2>&1) ||
  fail "sshd -t: $out"

# The station's sshd as its unit starts it, on a private port.
ssh_port=$(free_port)
/usr/lib/qxapp/qxapp-station-sshd -D -f /etc/qxapp-station/sshd_config -E "$work/sshd.log" \
  -o Port="$ssh_port" -o ListenAddress=127.0.0.1 -o PidFile="$work/sshd.pid" &
pids+=($!)
eventually 10 listens "$ssh_port" || fail "the station's sshd did not listen"
tmux="tmux -f /dev/null -L qxpkg$$"
$tmux new-session -d -s ssh -x 80 -y 25 "ssh -tt -p $ssh_port -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR apply@127.0.0.1"
shows() { $tmux capture-pane -p -t ssh 2>/dev/null | grep -qF "$1"; }
eventually 20 shows 'Site Application' || fail "no main menu over ssh: $(cat "$work/sshd.log")"
for key in Down Down Down Down Enter Space; do $tmux send-keys -t ssh $key; done
eventually 20 shows 'Page 1/2' || fail "no form over ssh"
$tmux send-keys -t ssh -l 'SSH Sam'
$tmux send-keys -t ssh PgDn Tab Tab Tab Tab
eventually 20 shows 'received as QS-SSHSA.APP' || fail "no application over ssh"
grep -q 'Accepted none for apply' "$work/sshd.log" || fail "apply did not come in without a password"

# The gateway as its unit runs it: as qxweb, of the group qxstation.
runuser -u qxweb -g qxstation -- /usr/bin/qxapp-web --station "$spool" --listen 127.0.0.1:0 \
  --qxapp /usr/bin/qxapp 2>"$work/web.log" &
pids+=($!)
web_port() { grep -o 'listening on 127.0.0.1:[0-9]*' "$work/web.log" | grep -o '[0-9]*$'; }
eventually 30 web_port >/dev/null || fail "the gateway did not start: $(cat "$work/web.log")"
node "$top/tests/package/web_apply.mjs" "http://127.0.0.1:$(web_port)/" 'Web Wendy' ||
  fail "the browser did not apply"

# A board's door user, in the group qxstation, runs the package's stand-in board.
door_port=$(free_port)
runuser -u qxpkgbbs -- qxapp-doorboard --station "$spool" --port "$door_port" --alias Dora \
  >"$work/door.log" 2>&1 &
pids+=($!)
eventually 10 listens "$door_port" || fail "doorboard did not listen: $(cat "$work/door.log")"
python3 "$top/tests/package/door_call.py" "$door_port" ' Door'

# Each arrived in a session folder of its writer's.
for app in apply/QS-SSHSA.APP qxweb/QS-WEBWE.APP qxpkgbbs/QS-DORAD.APP; do
  found() { [ -n "$(find "$spool" -mindepth 2 -name "${app#*/}" -user "${app%/*}")" ]; }
  eventually 15 found || fail "no ${app#*/} of ${app%/*}'s in $spool: $(ls -lR "$spool")"
done

# The staff read all three and each account's log; no session account lists the station folder
# or reads another's session or log.
read=$(runuser -u qxpkgstaff -- sh -c "qxapp --read --json $spool/*/*/*.APP")
for handle in 'SSH Sam' 'Web Wendy' 'Dora Door'; do
  echo "$read" | grep -q "\"value\":\"$handle\"" || fail "the staff do not read $handle: $read"
done
for writer in apply qxweb qxpkgbbs; do
  [ "$(runuser -u qxpkgstaff -- cat "$spool/$writer/applications.jsonl" | wc -l)" = 1 ] ||
    fail "the log of $writer has not a line for its application"
  ! runuser -u "$writer" -- ls "$spool" >/dev/null 2>&1 || fail "$writer lists $spool"
  for file in "$spool"/*/ "$spool"/*/*/*.APP "$spool"/*/applications.jsonl "$spool/reviews.jsonl"; do
    [ "$(stat -c %U "$file")" = "$writer" ] && continue
    if [ -d "$file" ]; then
      ! runuser -u "$writer" -- ls "$file" >/dev/null 2>&1 || fail "$writer lists $file"
    else
      ! runuser -u "$writer" -- cat "$file" >/dev/null 2>&1 || fail "$writer reads $file"
    fi
  done
done
! runuser -u qxpkgbbs -- sh -c "echo '{}' >> $spool/apply/applications.jsonl" 2>/dev/null ||
  fail "the board's user wrote to apply's log"
! runuser -u qxpkgbbs -- truncate -s 0 "$spool/apply/applications.jsonl" 2>/dev/null ||
  fail "the board's user cut apply's log"
# Lines the board's user writes in its own log for a session of apply's go to nobody, and the
# staff are told.
apply_session=$(runuser -u qxpkgstaff -- ls "$spool/apply" | grep -- '-[2-9a-z]\{8\}$')
for session in "../apply/$apply_session" "$apply_session"; do
  printf '{"time":"2027-01-04T10:00:00Z","session":"%s","kind":"work","name":"forged.ans","bytes":1,"sha256":"x","via":"ssh"}\n' \
    "$session" | runuser -u qxpkgbbs -- sh -c "cat >> $spool/qxpkgbbs/applications.jsonl"
done
runuser -u qxpkgstaff -- qxapp --read --summary "$spool" >"$work/summary.out" 2>"$work/summary.err" ||
  fail "the staff's summary failed: $(cat "$work/summary.err")"
for session in "../apply/$apply_session" "$apply_session"; do
  grep -qF "qxpkgbbs/applications.jsonl: warning: not to be trusted: the log of qxpkgbbs names $session," \
    "$work/summary.err" || fail "no word of the forged line for $session: $(cat "$work/summary.err")"
done
! runuser -u qxpkgstaff -- qxapp --read "$spool" 2>/dev/null | grep -q forged.ans ||
  fail "a forged work is listed"

# A code works for its own account only: the door session's code sent to over ssh, the ssh
# session's by the board's user; a link the board's user plants in the station folder under a
# session's name is not followed.
code_of() { runuser -u qxpkgstaff -- ls "$spool/$1" | grep -o -- '-[2-9a-z]\{8\}$' | tr -d -; }
send_ssh() {
  echo junk | ssh -p "$ssh_port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR apply@127.0.0.1 send "$1" junk.txt || true
}
door_code=$(code_of qxpkgbbs) ssh_code=$(code_of apply)
[ -n "$door_code" ] && [ -n "$ssh_code" ] || fail "no session codes: $(ls -R "$spool")"
[[ $(send_ssh "$door_code") == "No application has the code"* ]] || fail "apply sent for the door"
answer=$(ssh -p "$ssh_port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o LogLevel=ERROR apply@127.0.0.1 resume "$door_code" </dev/null || true)
[[ $answer == "No application has the code"* ]] || fail "apply continued the door's session: $answer"
answer=$(echo junk | runuser -u qxpkgbbs -- qxapp --station "$spool" --send "$ssh_code" -- junk.txt || true)
[[ $answer == "No application has the code"* ]] || fail "the board's user sent for apply's: $answer"
trap_dir=$(runuser -u qxpkgbbs -- mktemp -d)
chmod 0777 "$trap_dir"
runuser -u qxpkgbbs -- ln -s "$trap_dir" "$spool/20270104-065417-k7qw3mzp"
[[ $(send_ssh k7qw3mzp) == "No application has the code"* ]] || fail "a send followed a planted link"
[ -z "$(ls -A "$trap_dir")" ] || fail "a send wrote through a planted link: $(ls -lR "$trap_dir")"
rm -rf "$trap_dir" "$spool/20270104-065417-k7qw3mzp"
# Wrong codes: with the three above, eleven from one address; then even a right one is refused.
for i in 1 2 3 4 5 6 7 8; do send_ssh 23456789 >/dev/null; done
answer=$(send_ssh "$ssh_code")
[[ $answer == "Too many wrong codes were given from your address"* ]] ||
  fail "no bound on wrong codes: $answer"
[ -z "$(find "$spool" -name junk.txt)" ] || fail "a work was kept for a code of another account's"
echo "each account keeps to its own folder: no listing, no send or resume for another's code, no planted link followed, wrong codes bounded"
! runuser -u qxpkgstaff -- su apply -c true </dev/null >/dev/null 2>&1 ||
  fail "a local user became apply with su"
! runuser -u qxpkgstaff -- runuser -u apply true >/dev/null 2>&1 ||
  fail "a local user became apply with runuser"
echo "applied over ssh, in chromium and through a door; the staff read all three"

for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
$tmux kill-server 2>/dev/null || true
sleep 1
# The staff's sshd block, installed by hand as docs/station says.
if [ ! -e "$review_conf" ]; then
  made_review_conf=1
  install -m 0644 /usr/share/doc/qxapp/examples/review-sshd.conf "$review_conf"
fi
apt-get remove -y -qq -o DPkg::Lock::Timeout=120 qxapp >/dev/null 2>&1
[ "$(find "$spool" -name '*.APP' | wc -l)" = 3 ] || fail "removing the package lost applications"
said=$(purge)
echo "$said" | grep -q "kept $spool" || fail "purge did not say what it keeps: $said"
echo "$said" | grep -qF "rm $review_conf && systemctl reload ssh" ||
  fail "purge did not say how to remove the staff's sshd block: $said"
[ "$(find "$spool" -name '*.APP' | wc -l)" = 3 ] && getent passwd apply >/dev/null ||
  fail "purging lost the applications or their accounts"
echo "removed and purged: the applications and their accounts kept, as purge says"
