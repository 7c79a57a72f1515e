#!/usr/bin/env bash
# Builds the library, creates a sample installation in a temporary folder
# with a registry of its own, and drives the library through its C
# interface as an administrator's program would (examples/admin_settings.c):
# a first run creates the settings and changes three of them, a second run
# reads them back from the saved settings file. Then a fake service host
# (tools/tolvane-fake-service) listens on the installation's five service
# sockets, a small program saves a changed setting, and the five reload
# messages the save posted are shown. examples/admin_accounts.c adds a user,
# a mailing list and a group, reads and changes settings by identifier and
# runs a query, and logs the user in with a right and a wrong password;
# examples/admin_remote.c adds a remote account, sets and reads back a few
# of its settings by number and deletes it; examples/admin_mailbox.c moves
# the user's inbox to the POP3 layout and back (MailboxConvertMessages);
# tolvane-auth then checks plain and CRAM-MD5 logins; tolvane-delivery (a
# tool built with the tests: no export delivers a message) delivers one
# message to the user and to a remote address, and the stored mailbox file
# and the outgoing queue file are shown. Last, libtolvanecom.so is
# registered, a Mailer sends a message with an attachment to a loopback sink,
# and a ZEK object packs a folder, lists the package and restores it. Needs
# no root.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/deps.sh

LAUNCH=()
if command -v ccache >/dev/null; then LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

echo "== build"
cmake -S . -B build -G Ninja "${LAUNCH[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target api tolvane-reg tolvane-service tolvane-fake-service tolvane-auth \
  tolvane-regsvr tolvane-script tolvanecom

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-quickstart-XXXXXX")
FAKE_PID=
cleanup() {
  if [ -n "$FAKE_PID" ]; then kill "$FAKE_PID" 2>/dev/null || true; wait "$FAKE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
INSTALL="$WORK/server"
mkdir -p "$INSTALL" "$WORK/registry"
export TOLVANE_REGISTRY="$WORK/registry"

echo "== sample installation in $INSTALL"
build/bin/tolvane-reg set 'HKLM\Software\Brackmoor\Halvoren RevoZaviro' InstallDir "$INSTALL"
build/bin/tolvane-reg get 'HKLM\Software\Brackmoor\Halvoren RevoZaviro' InstallDir

echo "== compile examples/admin_settings.c (C99, api.h only)"
gcc -std=c99 -Wall -Wextra -Werror -I include examples/admin_settings.c \
  -L build/lib -lapi -Wl,-rpath,"$ROOT/build/lib" -o "$WORK/admin_settings"

echo "== first run: new installation, set and save"
"$WORK/admin_settings" setup "$INSTALL"
if [ ! -s "$INSTALL/config/settings.cfg" ]; then
  echo "FAILED: $INSTALL/config/settings.cfg was not written"
  exit 1
fi
echo "settings.cfg: $(stat -c %s "$INSTALL/config/settings.cfg") bytes"

echo "== second run: read back from settings.cfg"
"$WORK/admin_settings" check

echo "== accounts: a user, a list and a group, settings by identifier, a query"
# The installation ships the constants file; queries name settings by it.
mkdir -p "$INSTALL/api/c"
cp build/lib/api/c/apiconst.h "$INSTALL/api/c/apiconst.h"
gcc -std=c99 -Wall -Wextra -Werror -I include -I build/lib/api/c examples/admin_accounts.c \
  -L build/lib -lapi -Wl,-rpath,"$ROOT/build/lib" -o "$WORK/admin_accounts"

"$WORK/admin_accounts"

echo "== remote accounts: add one, set and read settings by number, delete it"
gcc -std=c99 -Wall -Wextra -Werror -I include examples/admin_remote.c \
  -L build/lib -lapi -Wl,-rpath,"$ROOT/build/lib" -o "$WORK/admin_remote"
"$WORK/admin_remote"

echo "== mailbox layouts: john's inbox to the POP3 layout and back (examples/admin_mailbox.c)"
gcc -std=c99 -Wall -Wextra -Werror -I include examples/admin_mailbox.c \
  -L build/lib -lapi -Wl,-rpath,"$ROOT/build/lib" -o "$WORK/admin_mailbox"
BOX=$("$WORK/admin_mailbox" folder | tr '\\' '/')
mkdir -p "$BOX/inbox"
printf 'Subject: quick start\r\n\r\n.a line with a dot\r\n' >"$BOX/inbox/first-0000000A.imap"
"$WORK/admin_mailbox" pop3
if [ ! -f "$BOX/first.tmp" ] || [ -e "$BOX/inbox/first-0000000A.imap" ]; then
  echo "FAILED: the message did not move to the POP3 layout"
  exit 1
fi
"$WORK/admin_mailbox" imap
if [ ! -f "$BOX/inbox/first.imap" ] || [ -e "$BOX/first.tmp" ]; then
  echo "FAILED: the message did not move back to the IMAP layout"
  exit 1
fi
cmp "$BOX/inbox/first.imap" <(printf 'Subject: quick start\r\n\r\n.a line with a dot\r\n')
echo "inbox: $(cd "$BOX/inbox" && ls *.imap)"

echo "== logins with tolvane-auth: plain password by full address, then CRAM-MD5"
echo "Secret-2026" | build/bin/tolvane-auth login "$INSTALL" PLAIN john.smith@quickstart.test --full-address
if echo "not-the-password" | build/bin/tolvane-auth login "$INSTALL" PLAIN john.smith@quickstart.test \
  --full-address --no-delay; then
  echo "FAILED: a wrong password was accepted"
  exit 1
fi
CHALLENGE="<1896.697170952@quickstart.test>"
printf '%s' "$CHALLENGE" >"$WORK/challenge"
printf '%s' "Secret-2026" >"$WORK/key"
build/bin/tolvane-auth hash hmac-md5 --key-file "$WORK/key" <"$WORK/challenge" |
  build/bin/tolvane-auth login "$INSTALL" CRAM-MD5 john --challenge "$CHALLENGE"
rm -f "$WORK/key"

echo "== delivery: one message to john and to a remote address (tolvane-delivery deliver)"
cmake --build build -j "$(nproc)" --target tolvane-delivery >/dev/null
printf 'From: Admin <admin@quickstart.test>\r\nTo: john@quickstart.test, pen.pal@remote.example\r\nSubject: welcome\r\n\r\nHello from the quick start.\r\n' \
  >"$WORK/welcome.eml"
# The message files before, to name the two new ones afterwards.
list_messages() { find "$INSTALL/mail" -type f \( -name '*.tmp' -o -name '*.imap' \) | sort; }
list_messages >"$WORK/before.txt"
build/bin/tolvane-delivery "$INSTALL" --ctx "file=$WORK/welcome.eml" --ctx "sender=<admin@quickstart.test>" \
  deliver "john@quickstart.test;pen.pal@remote.example" --direct
list_messages | comm -13 "$WORK/before.txt" - >"$WORK/new.txt"
STORED=$(grep -F "${BOX%/}/" "$WORK/new.txt" | head -n 1 || true)
QUEUED=$(grep -vF "${BOX%/}/" "$WORK/new.txt" | head -n 1 || true)
if [ -z "$STORED" ] || [ -z "$QUEUED" ]; then
  echo "FAILED: expected a message in john's mailbox and one in the outgoing queue; new files:"
  cat "$WORK/new.txt"
  exit 1
fi
echo "stored for john: $STORED"
echo "queued for pen.pal@remote.example: $QUEUED"
grep -q '^To: <pen.pal@remote.example>' "$QUEUED"

echo "== fake service hosts on $INSTALL/run"
mkdir -p "$INSTALL/run"
unset TOLVANE_RUNDIR
build/bin/tolvane-fake-service --log "$WORK/fake.log" "$INSTALL/run/HalvorenSMTP" "$INSTALL/run/HalvorenPOP3" \
  "$INSTALL/run/HalvorenControl" "$INSTALL/run/HalvorenIM" "$INSTALL/run/HalvorenCalendar" &
FAKE_PID=$!
for _ in $(seq 1 500); do
  [ "$(build/bin/tolvane-service status Control 2>/dev/null)" = running ] && break
  sleep 0.02
done
for svc in SMTP POP3 Control IM GW; do
  echo "$svc: $(build/bin/tolvane-service status "$svc")"
done

echo "== save a changed setting; the save tells the running services to reload"
cat >"$WORK/save_changed.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "tolvane/api.h"
int main(void) {
  const char* host = "mail.quickstart.test";
  int32_t r = Init(NULL);
  if (r != 0) { fprintf(stderr, "Init(NULL) = %d\n", r); return 1; }
  r = SetConfigSetting(11, host, (int32_t)strlen(host));
  if (r != 0) { fprintf(stderr, "SetConfigSetting = %d\n", r); return 1; }
  r = SaveConfig();
  printf("SaveConfig() = %d\n", r);
  return r == 0 ? 0 : 1;
}
C
gcc -std=c99 -Wall -Wextra -Werror -I include "$WORK/save_changed.c" \
  -L build/lib -lapi -Wl,-rpath,"$ROOT/build/lib" -o "$WORK/save_changed"
"$WORK/save_changed"
for _ in $(seq 1 250); do
  [ "$(grep -c ' post 1280 0 0$' "$WORK/fake.log" 2>/dev/null)" -ge 5 ] && break
  sleep 0.02
done
echo "== messages the services received (in the order sent; each host logs its own as it comes)"
if [ "$(grep -c ' post 1280 0 0$' "$WORK/fake.log")" != 5 ]; then
  echo "FAILED: expected five reload messages"
  cat "$WORK/fake.log"
  exit 1
fi
for host in SMTP POP3 Calendar IM Control; do
  grep "^Halvoren$host post 1280 0 0\$" "$WORK/fake.log"
done

echo "== register the automation objects and drive the server object from a script"
build/bin/tolvane-regsvr "$ROOT/build/lib/libapi.so"
mkdir -p "$INSTALL/api/c"
cp build/lib/api/c/apiconst.h "$INSTALL/api/c/apiconst.h"
cat >"$WORK/server.tvs" <<SCRIPT
api = create TolvaneServer.APIObject
api.Init("$INSTALL")
api.GetProperty("c_setting11")
api.ETRNNow(3)
api.CryptData("SYNCML-DES", "key", "quickstart", true)
old = create QuelmCOM.APIObject
old.GetDomainCount()
SCRIPT
build/bin/tolvane-script "$WORK/server.tvs"
for _ in $(seq 1 250); do
  grep -q '^HalvorenSMTP post 1280 1 3$' "$WORK/fake.log" && break
  sleep 0.02
done
grep '^HalvorenSMTP post 1280 1 3$' "$WORK/fake.log"

echo "== a domain, an account with a few properties, and the domain's accounts by query"
cat >"$WORK/accounts.tvs" <<SCRIPT
api = create TolvaneServer.APIObject
api.Init("$INSTALL")
domain = api.NewDomain("script.example")
domain.Save()
domain = api.OpenDomain("script.example")
anna = domain.NewAccount("anna@script.example")
anna.SetProperty("u_name", "Anna Berg")
anna.SetProperty("u_password", "quick-start-1")
anna.SetProperty("u_quota", 5000)
anna.Save()
ben = domain.NewAccount("ben@script.example")
ben.SetProperty("u_name", "Ben Holm")
ben.Save()
walk = create TolvaneServer.AccountObject
walk.FindInitQuery("script.example", "U_Type = 0 and U_Quota > 0")
walk.FindNext()
walk.EmailAddress
walk.GetProperty("u_name")
walk.FindNext()
walk.FindDone()
SCRIPT
build/bin/tolvane-script "$WORK/accounts.tvs" | tee "$WORK/accounts.out"
# The query finds Anna (a quota), not Ben.
grep -q '^string "anna@script.example"$' "$WORK/accounts.out"
grep -q '^string "Anna Berg"$' "$WORK/accounts.out"
if grep -q 'ben@' "$WORK/accounts.out"; then
  echo "FAILED: the query should not find ben"
  exit 1
fi

echo "== stop the fake service hosts (a post of message 16)"
build/bin/tolvane-service post Control 16 0 0
wait "$FAKE_PID" || true
FAKE_PID=
echo "Control: $(build/bin/tolvane-service status Control)"

echo "== upgrade tasks: the steps due after 8.9.3-6, then an upgrade from 9.1.5"
cmake --build build -j "$(nproc)" --target tolvane-upgrade >/dev/null
build/bin/tolvane-upgrade --list 8.9.3-6
build/bin/tolvane-fake-service --log "$WORK/upgrade.log" "$INSTALL/run/HalvorenSMTP" "$INSTALL/run/HalvorenPOP3" \
  "$INSTALL/run/HalvorenControl" "$INSTALL/run/HalvorenIM" "$INSTALL/run/HalvorenCalendar" &
FAKE_PID=$!
for _ in $(seq 1 500); do
  [ "$(build/bin/tolvane-service status Control 2>/dev/null)" = running ] && break
  sleep 0.02
done
build/bin/tolvane-upgrade -i "$INSTALL" 9.1.5
for _ in $(seq 1 250); do
  [ "$(grep -c ' post 1280 ' "$WORK/upgrade.log" 2>/dev/null)" -ge 7 ] && break
  sleep 0.02
done
echo "messages of the upgrade (the start to all five, then GroupWare tasks 29 and 30):"
cat "$WORK/upgrade.log"
grep -q '^HalvorenCalendar post 1280 3845 30$' "$WORK/upgrade.log"
build/bin/tolvane-service post Control 16 0 0
wait "$FAKE_PID" || true
FAKE_PID=

echo "== the mailer library: register libtolvanecom.so and send a message with an attachment"
# A small SMTP sink on loopback (examples/smtp_sink.py, Python's standard
# library alone) takes the message and stores it.
mkdir -p "$WORK/sink"
/usr/bin/python3 examples/smtp_sink.py "$WORK/sink.port" "$WORK/sink" &
FAKE_PID=$!
for _ in $(seq 1 500); do
  [ -s "$WORK/sink.port" ] && break
  sleep 0.02
done
SINK_PORT=$(cat "$WORK/sink.port")
build/bin/tolvane-regsvr "$ROOT/build/lib/libtolvanecom.so"
printf 'Quarterly figures\r\nnorth;120\r\nsouth;95\r\n' >"$WORK/report.csv"
cat >"$WORK/mailer.tvs" <<SCRIPT
m = create TolvaneCOM.Mailer
m.RemoteHost := "127.0.0.1:$SINK_PORT"
m.FromName := "Quick Start"
m.FromAddress := "admin@script.example"
m.Subject := "The quarterly report"
m.BodyText := "Hello Anna,\r\n\r\nthe report is attached.\r\n"
m.AddRecipient("anna@script.example", "Anna Berg")
m.AddAttachment("$WORK/report.csv")
m.SendMail()
m.Result
m.Response
SCRIPT
build/bin/tolvane-script "$WORK/mailer.tvs" | tee "$WORK/mailer.out"
grep -q '^bool -1$' "$WORK/mailer.out"
echo "the message as the sink stored it:"
cat "$WORK/sink/1.eml"
grep -q '^X-Envelope: <> -> <anna@script.example>' "$WORK/sink/1.eml"
grep -q "^$(base64 -w 72 "$WORK/report.csv")" "$WORK/sink/1.eml"
kill "$FAKE_PID" 2>/dev/null || true
wait "$FAKE_PID" 2>/dev/null || true
FAKE_PID=

echo "== the data packager: pack a folder, list the package, restore it (TolvaneCOM.ZEK)"
mkdir -p "$WORK/topack/notes"
cp "$WORK/report.csv" "$WORK/topack/report.csv"
printf 'call the printer people\r\n' >"$WORK/topack/notes/todo.txt"
cat >"$WORK/zek.tvs" <<SCRIPT
z = create TolvaneCOM.ZEK
z.AddFiles("$WORK/package.zip", "$WORK/topack")
z.ListFiles("$WORK/package.zip")
z.RestoreFiles("$WORK/package.zip", "$WORK/restored")
SCRIPT
build/bin/tolvane-script "$WORK/zek.tvs" | tee "$WORK/zek.out"
[ "$(grep -c '^bool -1$' "$WORK/zek.out")" -eq 2 ]
unzip -t -q "$WORK/package.zip"
cmp "$WORK/topack/report.csv" "$WORK/restored/report.csv"
cmp "$WORK/topack/notes/todo.txt" "$WORK/restored/notes/todo.txt"
build/bin/tolvane-regsvr -u "$ROOT/build/lib/libtolvanecom.so"

echo "== quickstart ok"
