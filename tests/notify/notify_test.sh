#!/bin/sh
# The example --on-submit commands of docs/station/notify: the mail one hands a whole message to
# a sendmail that keeps what it is given; the webhook one posts through curl to an HTTP server
# on a loopback port that keeps the body. An application and a work with a quote in its name.
set -eu
build=$1
notify=$2
dir=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$dir"' EXIT
PATH=$build:$PATH
export PATH
mkdir -p "$dir/S1/works"
printf 'Ace\336%.0s' 1 > "$dir/S1/QA-ACE.APP"
printf '\336%.0s' $(seq 19) >> "$dir/S1/QA-ACE.APP"
printf 'art' > "$dir/S1/works/MY \"BEST\".ANS"

# Mail: what sendmail would send.
cat > "$dir/sendmail" <<'SH'
#!/bin/sh
printf '%s\n' "$*" > "$SENT.args"
cat > "$SENT"
SH
chmod +x "$dir/sendmail"
SENDMAIL=$dir/sendmail SENT=$dir/mail QX_MAIL_TO=desk@example.org "$notify/mail" "$dir/S1/QA-ACE.APP"
test "$(cat "$dir/mail.args")" = "-oi -- desk@example.org"
head -3 "$dir/mail" | grep -qx 'To: desk@example.org'
grep -qx 'Subject: QuoRVaX station: QA-ACE.APP' "$dir/mail"
grep -q '^  Handle  *Ace$' "$dir/mail"
SENDMAIL=$dir/sendmail SENT=$dir/mail QX_MAIL_TO=desk@example.org "$notify/mail" "$dir/S1/works/MY \"BEST\".ANS"
grep -qx "A work came in: $dir/S1/works/MY \"BEST\".ANS" "$dir/mail"

# Webhook: a real HTTP server that keeps the body of each POST.
python3 - "$dir" <<'PY' &
import http.server, sys, os
d = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    n = 0
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        H.n += 1
        open(os.path.join(d, 'post%d' % H.n), 'wb').write(body)
        open(os.path.join(d, 'type%d' % H.n), 'w').write(self.headers['Content-Type'])
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
open(os.path.join(d, 'port.tmp'), 'w').write(str(s.server_port))
os.rename(os.path.join(d, 'port.tmp'), os.path.join(d, 'port'))
s.serve_forever()
PY
server=$!
i=0
while [ ! -e "$dir/port" ]; do i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.1; done
url=http://127.0.0.1:$(cat "$dir/port")/hook
QX_WEBHOOK_URL=$url "$notify/webhook" "$dir/S1/QA-ACE.APP"
QX_WEBHOOK_URL=$url "$notify/webhook" "$dir/S1/works/MY \"BEST\".ANS"
test "$(cat "$dir/type1")" = application/json
python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); assert j["kind"]=="artist" and j["fields"]["handle"]["value"]=="Ace", j' "$dir/post1"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))=={"file":sys.argv[2]}' "$dir/post2" "$dir/S1/works/MY \"BEST\".ANS"
# No server there: the command fails, so the station notes it in on-submit.log.
kill $server
wait $server 2>/dev/null || true
if QX_WEBHOOK_URL=$url "$notify/webhook" "$dir/S1/QA-ACE.APP" 2>/dev/null; then exit 1; fi
echo "the mail and webhook notifiers sent what they should"
