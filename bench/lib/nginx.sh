# nginx as the benchmarks' peer. Source it (it sources common.sh), then:
#
#   nginx_prepare                 # installs nginx-light when missing, makes
#                                 # a private folder; sets NGINX_ROOT
#   nginx_add_file NAME BYTES     # a file of random bytes under NGINX_ROOT
#   nginx_start [on|off]          # sendfile on (default) or off; sets
#                                 # NGINX_PORT and NGINX_PID
#   ... LoadGen --port "$NGINX_PORT" --path /NAME ...
#   nginx_stop                    # stops it by its process id, removes the folder
#
# nginx runs in the foreground of a child process ("daemon off"), with its
# own configuration, logs and pid file in the private folder, on 127.0.0.1
# only, with as many workers as processors, long keep-alive, no access log.
# Call nginx_stop from an EXIT trap so a failed run leaves nothing behind.

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

NGINX_BIN=${NGINX_BIN:-}
NGINX_DIR=
NGINX_ROOT=
NGINX_PORT=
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
}

nginx_add_file() {
  local name=$1 bytes=$2
  mkdir -p "$(dirname "$NGINX_ROOT/$name")"
  head -c "$bytes" /dev/urandom >"$NGINX_ROOT/$name"
  chmod 644 "$NGINX_ROOT/$name"
}

nginx_write_conf() {
  local port=$1 sendfile=$2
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
    port=$(bench_free_port tcp) || return 1
    nginx_write_conf "$port" "$sendfile"
    "$NGINX_BIN" -e "$NGINX_DIR/error.log" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" \
      >>"$NGINX_DIR/output.log" 2>&1 &
    NGINX_PID=$!
    # nginx writes its pid file only once it has bound its port.
    if nginx_wait_pidfile 10 && bench_wait_port "$port" 10; then
      NGINX_PORT=$port
      return 0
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

nginx_stop() {
  bench_stop_pid "$NGINX_PID"
  NGINX_PID=
  NGINX_PORT=
  [ -n "$NGINX_DIR" ] && rm -rf "$NGINX_DIR"
  NGINX_DIR=
}
