#!/bin/sh
# Installs the file service as a systemd service, enables it so that it
# starts with the computer, and starts it. Runs as root (the control app
# starts it through pkexec). Each step checks first, so running it again
# changes nothing and succeeds.
set -eu

unit_name=hyfs.service
unit_source=$(dirname "$0")/$unit_name
unit_target=/etc/systemd/system/$unit_name

if [ ! -f "$unit_source" ]; then
  echo "daemonInstall.sh: $unit_source is missing" >&2
  exit 1
fi

if ! cmp -s "$unit_source" "$unit_target"; then
  install -m 0644 "$unit_source" "$unit_target"
  systemctl daemon-reload
fi

if ! systemctl is-enabled --quiet "$unit_name"; then
  systemctl enable "$unit_name"
fi

if ! systemctl is-active --quiet "$unit_name"; then
  systemctl start "$unit_name"
fi
