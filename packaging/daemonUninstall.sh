#!/bin/sh
# Stops the file service, keeps it from starting with the computer and
# removes its systemd unit. Runs as root (the control app starts it through
# pkexec). Each step checks first, so running it again, or on a computer
# where the service was never installed, changes nothing and succeeds.
set -eu

unit_name=hyfs.service
unit_target=/etc/systemd/system/$unit_name

if systemctl is-active --quiet "$unit_name"; then
  systemctl stop "$unit_name"
fi

if systemctl is-enabled --quiet "$unit_name" 2>/dev/null; then
  systemctl disable "$unit_name"
fi

if [ -e "$unit_target" ]; then
  rm -f "$unit_target"
  systemctl daemon-reload
fi
