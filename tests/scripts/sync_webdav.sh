#!/bin/bash
# The sync through a real WebDAV server: Apache with mod_dav on loopback, Basic
# authentication, plain HTTP and TLS with a self-signed certificate. One data
# directory exports and pushes, a second one pulls and imports, and the data
# arrive whole; a sealed remote file refuses a wrong password with its code
# and is never replaced by a plain one without consent. Every step goes
# through brinvel-invoke, that is the real start-up and dispatcher.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
WORK=$(mktemp -d)
APACHE_PID=""
TRAP_PID=""
cleanup() {
  [ -n "$APACHE_PID" ] && kill "$APACHE_PID" 2>/dev/null && wait "$APACHE_PID" 2>/dev/null
  [ -n "$TRAP_PID" ] && kill "$TRAP_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/apache/error.log" ] && tail -20 "$WORK/apache/error.log"; exit 1; }
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1
expect_in() { case "$1" in *"$2"*) ;; *) fail "$3: expected [$2] in [$1]";; esac; }

APACHE=$(command -v apache2 || echo /usr/sbin/apache2)
MODS=/usr/lib/apache2/modules
if [ ! -x "$APACHE" ] || [ ! -f "$MODS/mod_dav_fs.so" ] || ! command -v htpasswd >/dev/null; then
  skip_requested webdav && skip_peer webdav "Apache with mod_dav is not installed"
  fail "Apache with mod_dav is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=webdav skips)"
fi
command -v openssl >/dev/null || fail "openssl is needed for the test certificate"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HTTP_PORT=$(free_port); TLS_PORT=$(free_port); TRAP_PORT=$(free_port)

# ---- the server ---------------------------------------------------------------
A="$WORK/apache"
mkdir -p "$A/dav" "$A/lock"
htpasswd -bc "$A/users" syncer 's3cret:with:colons' >/dev/null 2>&1 || fail "htpasswd"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -keyout "$A/key.pem" -out "$A/cert.pem" >/dev/null 2>&1 || fail "openssl req"
if [ "$(id -u)" -eq 0 ]; then
  # Apache's workers do not run as root: let its user reach its own files.
  RUN_USER=nobody; RUN_GROUP=nogroup
  chmod 0755 "$WORK" "$A"; chmod 0644 "$A/users"; chmod -R 0777 "$A/dav" "$A/lock"
else RUN_USER=$(id -un); RUN_GROUP=$(id -gn); fi
cat >"$A/httpd.conf" <<CONF
ServerRoot "$A"
ServerName 127.0.0.1
PidFile "$A/httpd.pid"
ErrorLog "$A/error.log"
LogLevel warn
User $RUN_USER
Group $RUN_GROUP
LoadModule mpm_event_module $MODS/mod_mpm_event.so
LoadModule authz_core_module $MODS/mod_authz_core.so
LoadModule authn_core_module $MODS/mod_authn_core.so
LoadModule authn_file_module $MODS/mod_authn_file.so
LoadModule auth_basic_module $MODS/mod_auth_basic.so
LoadModule authz_user_module $MODS/mod_authz_user.so
LoadModule dav_module $MODS/mod_dav.so
LoadModule dav_fs_module $MODS/mod_dav_fs.so
LoadModule alias_module $MODS/mod_alias.so
LoadModule ssl_module $MODS/mod_ssl.so
LoadModule socache_shmcb_module $MODS/mod_socache_shmcb.so
Listen 127.0.0.1:$HTTP_PORT
Listen 127.0.0.1:$TLS_PORT
DavLockDB "$A/lock/davlock"
<Directory />
  AllowOverride None
</Directory>
# A folder that moved to another host: the client must not follow it.
Redirect 301 /moved http://localhost:$TRAP_PORT/dav
Alias /dav "$A/dav"
<Directory "$A/dav">
  Dav On
  AuthType Basic
  AuthName "sync"
  AuthUserFile "$A/users"
  Require valid-user
</Directory>
<VirtualHost 127.0.0.1:$TLS_PORT>
  SSLEngine on
  SSLCertificateFile "$A/cert.pem"
  SSLCertificateKeyFile "$A/key.pem"
</VirtualHost>
CONF
"$APACHE" -f "$A/httpd.conf" -DFOREGROUND >"$A/stdout.log" 2>&1 &
APACHE_PID=$!
apache_answers() { curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/"; }
wait_started "$APACHE_PID" "Apache to answer" apache_answers
apache_answers || { cat "$A/stdout.log"; fail "Apache did not start"; }

# A listener on the redirect's target that records whatever reaches it.
python3 - "$TRAP_PORT" "$WORK/trap.log" <<'PY' &
import http.server, sys
log = open(sys.argv[2], "a")
class H(http.server.BaseHTTPRequestHandler):
    def handle_one_request(self):
        super().handle_one_request()
    def do_any(self):
        log.write("%s %s auth=%s\n" % (self.command, self.path, self.headers.get("Authorization"))); log.flush()
        self.send_response(207); self.end_headers()
    do_GET = do_PUT = do_PROPFIND = do_MKCOL = do_any
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
TRAP_PID=$!

URL="http://127.0.0.1:$HTTP_PORT/dav/brinvel/"
TLS_URL="https://127.0.0.1:$TLS_PORT/dav/tls-folder"
USER_ARGS="\"username\":\"syncer\",\"password\":\"s3cret:with:colons\""
ALL_SCOPE='{"settings":true,"api_profiles":true,"snippets":true,"sessions":true,"project_memories":true,"claude_config":true,"claude_settings":true,"claude_credentials":true}'

# ---- two machines -------------------------------------------------------------
as() {  # as MACHINE COMMAND JSON
  local m="$WORK/$1"; shift
  mkdir -p "$m/home" "$m/claude"
  HOME="$m/home" XDG_DATA_HOME="$m/xdg" BRINVEL_LOG_DIR="$m/logs" CLAUDE_CONFIG_DIR="$m/claude" "$INVOKE" "$@" 2>&1
}
as one set_setting '{"key":"app.closeBehavior","value":"minimize-to-tray"}' >/dev/null || fail "setting"
as one set_setting '{"key":"asr.apiKey","value":"asr-key-123"}' >/dev/null || fail "sensitive setting"
as one set_setting '{"key":"sync.webdavPassword","value":"never-exported"}' >/dev/null || fail "excluded setting"
as one create_api_profile '{"name":"Work","provider":"custom","apiKey":"sk-work-777","baseUrl":"https://api.example","model":"m-1"}' >/dev/null \
  || fail "profile"
as one create_snippet '{"input":{"title":"Review","content":"review {{file}}","category":"code","is_template":true,"variables":["file"]}}' \
  >/dev/null || fail "snippet"
as one create_session '{"input":{"title":"Port the parser","project_path":"/src/p","provider_id":"codex","model":"gpt"}}' \
  >/dev/null || fail "session"
echo '{"claudeAiOauth":{"accessToken":"oauth-tok"}}' >"$WORK/one/claude/.credentials.json"

# ---- the folder ----------------------------------------------------------------
out=$(as one webdav_test_connection "{\"url\":\"$URL\",$USER_ARGS}") || fail "test connection: $out"
[ -d "$A/dav/brinvel" ] || fail "the missing folder was not created by the test"
out=$(as one webdav_test_connection "{\"url\":\"$URL\",\"username\":\"syncer\",\"password\":\"nope\"}") && fail "wrong login accepted"
expect_in "$out" "认证失败，请检查用户名和密码" "wrong login"
out=$(as one webdav_preview "{\"url\":\"$URL\",$USER_ARGS}") && fail "preview of nothing"
expect_in "$out" '"code":"NOT_FOUND"' "preview before any push"

# ---- sealed push, refusals, downgrade guard --------------------------------------
out=$(as one webdav_push "{\"scope\":$ALL_SCOPE,\"url\":\"$URL\",$USER_ARGS,\"encryptionPassword\":\"pass phrase\"}") || fail "push: $out"
REMOTE="$A/dav/brinvel/brinvel-sync.json"
grep -q '"brinvel_encrypted": true' "$REMOTE" || fail "the remote file is not sealed"
grep -q 'sk-work-777' "$REMOTE" && fail "a key reached the server in clear"
cp "$REMOTE" "$WORK/sealed-before"

# Keys in clear are asked about first, then the downgrade of the sealed file.
out=$(as one webdav_push "{\"scope\":$ALL_SCOPE,\"url\":\"$URL\",$USER_ARGS}") && fail "plain push of keys went through"
expect_in "$out" '"code":"PLAINTEXT_SECRETS"' "plain push of keys"
expect_in "$out" "API 档案的密钥" "plain push of keys"
out=$(as one webdav_push "{\"scope\":$ALL_SCOPE,\"url\":\"$URL\",$USER_ARGS,\"allowPlaintextSecrets\":true}") \
  && fail "plain push over a sealed file went through"
expect_in "$out" '"code":"PLAINTEXT_DOWNGRADE"' "plain push over sealed"
expect_in "$out" "云端现有数据是加密的，本次推送未填同步密码，覆盖后将变成明文" "plain push over sealed"
out=$(as one webdav_push "{\"scope\":$ALL_SCOPE,\"url\":\"$URL\",$USER_ARGS,\"encryptionPassword\":\"\",\"allowPlaintextSecrets\":true}") \
  && fail "empty password push"
expect_in "$out" '"code":"PLAINTEXT_DOWNGRADE"' "empty password counts as none"
cmp -s "$REMOTE" "$WORK/sealed-before" || fail "a refused push changed the remote file"

out=$(as one webdav_preview "{\"url\":\"$URL\",$USER_ARGS}") && fail "sealed preview without password"
expect_in "$out" '"code":"NEED_PASSWORD"' "preview without password"
out=$(as one webdav_preview "{\"url\":\"$URL\",$USER_ARGS,\"encryptionPassword\":\"wrong\"}") && fail "wrong password"
expect_in "$out" '"code":"INVALID_INPUT"' "preview with a wrong password"
out=$(as one webdav_preview "{\"url\":\"$URL///\",$USER_ARGS,\"encryptionPassword\":\"pass phrase\"}") || fail "preview: $out"
expect_in "$out" '"app_version":"6.0.3"' "preview"
expect_in "$out" '"is_encrypted":true' "preview"

# ---- pull on the second machine ----------------------------------------------------
out=$(as two webdav_pull "{\"mode\":\"merge\",\"url\":\"$URL\",$USER_ARGS,\"encryptionPassword\":\"wrong\"}") && fail "pull with a wrong password"
expect_in "$out" '"code":"INVALID_INPUT"' "pull with a wrong password"
out=$(as two webdav_pull "{\"mode\":\"merge\",\"url\":\"$URL\",$USER_ARGS}") && fail "pull without password"
expect_in "$out" '"code":"NEED_PASSWORD"' "pull without password"
[ "$(as two list_snippets '{}')" = "[]" ] || fail "a refused pull wrote data"
out=$(as two webdav_pull "{\"mode\":\"overwrite\",\"url\":\"$URL\",$USER_ARGS,\"encryptionPassword\":\"pass phrase\"}") || fail "pull: $out"
expect_in "$out" '"api_profiles_count":1' "pull counts"
expect_in "$out" '"claude_credentials_restored":true' "pull counts"

# The data of both machines, without the times an import renews and the
# session columns an import leaves to the table's defaults (model, lock,
# effort, workspace, binding and title source are not carried into a row).
compare() {
  python3 - "$1" "$2" "$3" <<'PY' || fail "$3 differs between the machines"
import json, sys
a, b, what = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
skip = {"updated_at"}
if what.startswith("sessions"): skip |= {"model", "is_locked", "effort", "workspace_id", "binding_state", "title_source"}
def strip(x):
    if isinstance(x, list): return [strip(i) for i in x]
    if isinstance(x, dict): return {k: strip(v) for k, v in x.items() if k not in skip}
    return x
if strip(a) != strip(b):
    print(what, json.dumps(a, ensure_ascii=False), json.dumps(b, ensure_ascii=False)); sys.exit(1)
PY
}
compare "$(as one list_all_api_profiles_across_tools '{}')" "$(as two list_all_api_profiles_across_tools '{}')" "profiles"
compare "$(as one list_snippets '{}')" "$(as two list_snippets '{}')" "snippets"
compare "$(as one list_sessions '{}')" "$(as two list_sessions '{}')" "sessions"
settings_two=$(as two get_all_settings '{}')
# A sealed setting arrived; listings answer it as the mask only.
expect_in "$settings_two" '"asr.apiKey":"••••••"' "sensitive setting"
case "$settings_two" in *asr-key-123*) fail "a listing answered a sealed setting in clear";; esac
expect_in "$settings_two" '"app.closeBehavior":"minimize-to-tray"' "setting"
case "$settings_two" in *never-exported*) fail "the WebDAV password travelled";; esac
grep -q oauth-tok "$WORK/two/claude/.credentials.json" || fail "credentials not restored"
[ "$(stat -c %a "$WORK/two/claude/.credentials.json")" = 600 ] || fail "restored credentials are not 0600"

# ---- consent to a plain file, and the local file round trip -----------------------------
out=$(as one webdav_push "{\"scope\":$ALL_SCOPE,\"url\":\"$URL\",$USER_ARGS,\"allowPlaintextOverwrite\":true,\"allowPlaintextSecrets\":true}") \
  || fail "consented plain push: $out"
grep -q '"brinvel_encrypted"' "$REMOTE" && fail "the consented push is still sealed"
out=$(as one export_sync_data "{\"scope\":$ALL_SCOPE,\"filePath\":\"$WORK/plain.json\"}") || fail "export: $out"
[ "$(stat -c %a "$WORK/plain.json")" = 600 ] || fail "a plain export with keys is not 0600"
out=$(as one export_sync_data "{\"scope\":$ALL_SCOPE,\"filePath\":\"$WORK/sealed.json\",\"encryptionPassword\":\"pw\"}") || fail "sealed export"
out=$(as three import_sync_data "{\"filePath\":\"$WORK/sealed.json\",\"mode\":\"merge\",\"encryptionPassword\":\"bad\"}") && fail "wrong file password"
expect_in "$out" '"code":"INVALID_INPUT"' "file with a wrong password"
out=$(as three import_sync_data "{\"filePath\":\"$WORK/sealed.json\",\"mode\":\"merge\",\"encryptionPassword\":\"pw\"}") || fail "file import: $out"
compare "$(as one list_snippets '{}')" "$(as three list_snippets '{}')" "snippets from the file"

# ---- TLS with a self-signed certificate -------------------------------------------
out=$(as one webdav_test_connection "{\"url\":\"$TLS_URL\",$USER_ARGS}") && fail "a self-signed certificate was accepted without consent"
expect_in "$out" "网络请求错误" "TLS without consent"
out=$(as one webdav_test_connection "{\"url\":\"$TLS_URL\",$USER_ARGS,\"acceptInvalidCerts\":true}") || fail "TLS test: $out"
out=$(as one webdav_push "{\"scope\":$ALL_SCOPE,\"url\":\"$TLS_URL\",$USER_ARGS,\"encryptionPassword\":\"tls\",\"acceptInvalidCerts\":true}") \
  || fail "TLS push: $out"
out=$(as four webdav_pull "{\"mode\":\"merge\",\"url\":\"$TLS_URL\",$USER_ARGS,\"encryptionPassword\":\"tls\",\"acceptInvalidCerts\":true}") \
  || fail "TLS pull: $out"
compare "$(as one list_all_api_profiles_across_tools '{}')" "$(as four list_all_api_profiles_across_tools '{}')" "profiles over TLS"

# ---- plain http to another machine, and the form's masked password ------------------------
NET_URL="http://127.0.0.2:$HTTP_PORT/dav/brinvel/"
out=$(as one webdav_test_connection "{\"url\":\"$NET_URL\",$USER_ARGS}") && fail "plain http to a network address went through"
expect_in "$out" '"code":"PLAIN_HTTP"' "plain http to a network address"
as five set_setting '{"key":"sync.webdavPassword","value":"s3cret:with:colons"}' >/dev/null || fail "stored WebDAV password"
out=$(as five webdav_test_connection "{\"url\":\"$URL\",\"username\":\"syncer\",\"password\":\"••••••\"}") \
  || fail "the mask sent back did not stand for the stored password: $out"

# ---- a redirect to another host carries no credentials -------------------------------
out=$(as one webdav_test_connection "{\"url\":\"http://127.0.0.1:$HTTP_PORT/moved\",$USER_ARGS}") && fail "a redirect was followed"
expect_in "$out" "301 Moved Permanently" "redirect"
[ -s "$WORK/trap.log" ] && { cat "$WORK/trap.log"; fail "a request reached the redirect's other host"; }

echo "sync_webdav: OK"
