# shellcheck shell=bash
# Sourced by the browser tests inside `bv-sandbox --net`: a test CA and a
# service certificate, a name that resolves to the loopback address in this
# sandbox only, and a user whose desktop opens https URLs in headless
# chromium that trusts the test CA through the user's own NSS database.
BV_BROWSER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# bv_as USER COMMAND...: COMMAND as USER, with that user's desktop session
# environment (BV_DISPLAY, when set, is the session's display).
bv_as() {
  local user=$1; shift
  local uid home
  uid=$(id -u "$user") home=$(getent passwd "$user" | cut -d: -f6)
  setpriv --reuid "$uid" --regid "$uid" --init-groups -- env -i HOME="$home" USER="$user" \
    LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$uid" \
    ${BV_DISPLAY:+DISPLAY=$BV_DISPLAY} "$@"
}

# bv_make_ca DIR NAME: DIR/ca.pem (a fresh CA) and DIR/NAME.pem, DIR/NAME.key
# (a server certificate for NAME signed by it).
bv_make_ca() {
  local dir=$1 name=$2
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Belvane test CA $name" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null || return 1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null || return 1
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$name" > "$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null || return 1
  chmod 0644 "$dir/ca.pem" "$dir/$name.pem"
}

# bv_resolve NAME: NAME is 127.0.0.1 from now on, in this sandbox's private
# hosts file only; refused when /etc/hosts is the host's.
bv_resolve() {
  if [ -z "${BV_SANDBOX:-}" ] || [ ! -e "$BV_SANDBOX/etc/hosts" ] ||
    [ "$(stat -c %d:%i /etc/hosts)" != "$(stat -c %d:%i "$BV_SANDBOX/etc/hosts")" ]; then
    echo "bv_resolve: /etc/hosts is not the sandbox's own (run in bv-sandbox --net)" >&2
    return 1
  fi
  echo "127.0.0.1 $1" >> /etc/hosts
}

# bv_display NUMBER: an X display for the session, reachable only inside this
# sandbox's network namespace (abstract socket; no lock or socket in /tmp).
bv_display() {
  Xvfb ":$1" -nolisten tcp -nolisten unix -nolock -screen 0 1024x768x24 \
    > "$BV_SANDBOX/xvfb-$1.log" 2>&1 &
  BV_DISPLAY=":$1"
  for _ in $(seq 100); do
    grep -q "@/tmp/.X11-unix/X$1\$" /proc/net/unix && return 0
    sleep 0.05
  done
  echo "bv_display: Xvfb :$1 did not start" >&2
  return 1
}

# bv_user_browser USER CA.pem: USER's desktop opens https URLs with
# https-handler (headless chromium), which trusts CA.pem through USER's NSS
# database ~/.pki/nssdb.
bv_user_browser() {
  local user=$1 ca=$2 home
  home=$(getent passwd "$user" | cut -d: -f6)
  bv_as "$user" mkdir -p "$home/.pki/nssdb" "$home/.local/bin" "$home/.local/share/applications" \
    "$home/.config" "$home/.cache" || return 1
  bv_as "$user" certutil -N --empty-password -d "sql:$home/.pki/nssdb" || return 1
  bv_as "$user" certutil -A -t "C,," -n "Belvane test CA" -i "$ca" -d "sql:$home/.pki/nssdb" ||
    return 1
  install -m 0755 -o "$user" -g "$user" "$BV_BROWSER_DIR/https-handler" \
    "$home/.local/bin/belvane-test-https-handler"
  cat > "$home/.local/share/applications/belvane-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser (headless chromium)
Exec=$home/.local/bin/belvane-test-https-handler %u
MimeType=x-scheme-handler/https;
NoDisplay=true
DESKTOP
  printf '[Default Applications]\nx-scheme-handler/https=belvane-test-browser.desktop\n' \
    > "$home/.config/mimeapps.list"
  chown "$user:$user" "$home/.local/share/applications/belvane-test-browser.desktop" \
    "$home/.config/mimeapps.list"
  mkdir -p "/run/user/$(id -u "$user")"
  chown "$user:$user" "/run/user/$(id -u "$user")"
  chmod 0700 "/run/user/$(id -u "$user")"
}

# bv_browser_profile USER: where USER's test browser keeps its profile.
bv_browser_profile() { echo "$(getent passwd "$1" | cut -d: -f6)/.cache/belvane-test-browser"; }

# bv_driver USER ARGS...: the DevTools driver (driver.js) against USER's browser.
bv_driver() {
  local user=$1; shift
  node "$BV_BROWSER_DIR/driver.js" --profile "$(bv_browser_profile "$user")" "$@"
}
