# nginx as the benchmarks' peers. Source it (it sources common.sh), then:
#
#   nginx_prepare                 # installs nginx-light when missing, makes
#                                 # a private folder with a self-signed key
#                                 # and certificate made now; sets NGINX_ROOT
#   nginx_add_file NAME BYTES     # a file of random bytes under NGINX_ROOT
#   nginx_start [on|off]          # sendfile on (default) or off; sets
#                                 # NGINX_PORT (plain HTTP), NGINX_TLS_PORT
#                                 # (HTTPS) and NGINX_PID
#   ... LoadGen --port "$NGINX_PORT" --path /NAME ...
#   ... wrk_measure ... "https://127.0.0.1:$NGINX_TLS_PORT/NAME" ...
#   nginx_stop                    # stops it by its process id, removes the folder
#
# nginx runs in the foreground of a child process ("daemon off"), with its
# own configuration, logs and pid file in the private folder, on 127.0.0.1
# only, with as many workers as processors, long keep-alive, no access log.
# One nginx serves both peers from the same document root: plain HTTP on
# NGINX_PORT and HTTPS on NGINX_TLS_PORT (TLS 1.3 only, cipher suite
# TLS_AES_256_GCM_SHA384 only, an ECDSA P-256 key), so the benchmarks load one
# at a time and its CPU is that peer's. sendfile applies to both (with TLS,
# nginx enciphers in user space and sendfile is not used).
# Call nginx_stop from an EXIT trap so a failed run leaves nothing behind.

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

NGINX_BIN=${NGINX_BIN:-}
NGINX_DIR=
NGINX_ROOT=
NGINX_PORT=
NGINX_TLS_PORT=
NGINX_PID=

nginx_prepare() {
  NGINX_BIN=${NGINX_BIN:-$(command -v nginx || true)}
  [ -z "$NGINX_BIN" ] && [ -x /usr/sbin/nginx ] && NGINX_BIN=/usr/sbin/nginx
  if [ -z "$NGINX_BIN" ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "nginx: installing nginx-light" >&2
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends nginx-light >/dev/null ||
      { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends nginx-light >/dev/null; }
    NGINX_BIN=/usr/sbin/nginx
  fi
  NGINX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/hyfs-nginx.XXXXXX")
  # The workers may run as another user than the master (root starts them
  # as nobody): they must be able to read the files.
  chmod 755 "$NGINX_DIR"
  NGINX_ROOT=$NGINX_DIR/www
  mkdir -p "$NGINX_ROOT" "$NGINX_DIR/tmp"
  chmod 755 "$NGINX_ROOT"
  # The master reads the key as root before it starts the workers.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$NGINX_DIR/key.pem" -out "$NGINX_DIR/cert.pem" 2>/dev/null ||
    { echo "nginx: openssl could not make a key" >&2; return 1; }
}

nginx_add_file() {
  local name=$1 bytes=$2
  mkdir -p "$(dirname "$NGINX_ROOT/$name")"
  head -c "$bytes" /dev/urandom >"$NGINX_ROOT/$name"
  chmod 644 "$NGINX_ROOT/$name"
}

nginx_write_conf() {
  local port=$1 tls_port=$2 sendfile=$3
  cat >"$NGINX_DIR/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  sendfile $sendfile;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $NGINX_DIR/tmp/body;
  proxy_temp_path $NGINX_DIR/tmp/proxy;
  fastcgi_temp_path $NGINX_DIR/tmp/fastcgi;
  uwsgi_temp_path $NGINX_DIR/tmp/uwsgi;
  scgi_temp_path $NGINX_DIR/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $NGINX_ROOT;
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    root $NGINX_ROOT;
    ssl_certificate $NGINX_DIR/cert.pem;
    ssl_certificate_key $NGINX_DIR/key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384;
  }
}
CONF
}

nginx_wait_pidfile() {
  local tries=$((${1:-10} * 10))
  for ((i = 0; i < tries; i++)); do
    kill -0 "$NGINX_PID" 2>/dev/null || return 1
    [ -s "$NGINX_DIR/nginx.pid" ] && return 0
    sleep 0.1
  done
  return 1
}

nginx_start() {
  local sendfile=${1:-on} port attempt
  for attempt in 1 2 3 4 5; do
    port=$(bench_free_port tcp 2) || return 1
    nginx_write_conf "$port" $((port + 1)) "$sendfile"
    "$NGINX_BIN" -e "$NGINX_DIR/error.log" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" \
      >>"$NGINX_DIR/output.log" 2>&1 &
    NGINX_PID=$!
    # nginx writes its pid file only once it has bound its port.
    if nginx_wait_pidfile 10 && bench_wait_port "$port" 10 && bench_wait_port $((port + 1)) 10; then
      NGINX_PORT=$port
      NGINX_TLS_PORT=$((port + 1))
      nginx_check_tls
      return
    fi
    # Most likely another program took the port first: try another one.
    bench_stop_pid "$NGINX_PID"
    NGINX_PID=
    rm -f "$NGINX_DIR/nginx.pid"
  done
  echo "nginx: could not start:" >&2
  cat "$NGINX_DIR/error.log" "$NGINX_DIR/output.log" >&2 2>/dev/null
  return 1
}

# nginx_check_tls: fails unless a client that offers every TLS 1.3 suite gets
# TLS 1.3 with TLS_AES_256_GCM_SHA384 from the HTTPS peer.
nginx_check_tls() {
  local answer
  answer=$(openssl s_client -connect "127.0.0.1:$NGINX_TLS_PORT" -brief </dev/null 2>&1 || true)
  if ! grep -q 'Protocol version: TLSv1.3' <<<"$answer" || ! grep -q 'Ciphersuite: TLS_AES_256_GCM_SHA384' <<<"$answer"; then
    echo "nginx: the HTTPS peer does not use TLS 1.3 with TLS_AES_256_GCM_SHA384:" >&2
    echo "$answer" >&2
    return 1
  fi
}

nginx_stop() {
  bench_stop_pid "$NGINX_PID"
  NGINX_PID=
  NGINX_PORT=
  NGINX_TLS_PORT=
  [ -n "$NGINX_DIR" ] && rm -rf "$NGINX_DIR"
  NGINX_DIR=
}
