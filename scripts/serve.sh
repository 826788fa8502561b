#!/usr/bin/env bash
# Serves a folder over HTTP (or HTTPS) on 127.0.0.1 with nginx, byte ranges
# on, until interrupted, so that datasets can be opened over the network:
#
#   scripts/serve.sh [--https] [folder] [port]
#   vistrel http://127.0.0.1:PORT/demo/demo.vsx
#
# folder defaults to examples/, port to 8080 (8443 with --https). With --https
# a self-signed certificate for 127.0.0.1 is made for the run; the viewer and
# vistrel-tool trust it when VISTREL_CA_CERTIFICATES names it (the script
# prints the line to use).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"

scheme=http
if [ "${1:-}" = "--https" ]; then
  scheme=https
  shift
fi
folder=$(cd "${1:-$root/examples}" && pwd)
if [ "$scheme" = https ]; then port="${2:-8443}"; else port="${2:-8080}"; fi
case "$port" in
  '' | *[!0-9]*) echo "serve.sh: port must be a number: $port" >&2; exit 2 ;;
esac

packages=(nginx)
[ "$scheme" = https ] && packages+=(openssl)
vistrel_install_packages "${packages[@]}"
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tls=""
if [ "$scheme" = https ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  tls=" ssl http2; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem"
fi

# One foreground process without a user switch: Ctrl+C stops it, and it reads
# whatever the caller can read. nginx answers Range requests for static files.
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log stderr;
pid $work/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  types { text/xml vsx; image/jpeg jpg jpeg; image/png png; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port$tls;
    root $folder;
    autoindex on;
  }
}
CONF

echo "Serving $folder at $scheme://127.0.0.1:$port/ (Ctrl+C stops)"
if [ -f "$folder/demo/demo.vsx" ]; then
  echo "  vistrel $scheme://127.0.0.1:$port/demo/demo.vsx"
fi
if [ "$scheme" = https ]; then
  echo "  trust the certificate with: export VISTREL_CA_CERTIFICATES=$work/cert.pem"
fi
# In the background, so that a TERM or an INT to this script stops nginx too
# and removes the temporary folder.
"$nginx" -p "$work" -e stderr -c "$work/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 0' INT TERM
wait "$nginx_pid"
