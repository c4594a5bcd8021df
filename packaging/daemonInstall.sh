#!/bin/sh
# Installs the file service as a systemd service, enables it so that it
# starts with the computer, and starts it. Runs as root (the control app
# starts it through pkexec). Each step checks first, so running it again
# changes nothing and succeeds.
#
# Before that it sets up who administers the service: the system group
# "hyfs" (made here when the package's sysusers.d entry has not made it),
# the user who ran the script through pkexec as a member of it (the
# membership counts from that user's next login), and the settings folder
# as root:hyfs with mode 2770, its files 0660, so that no other local user
# can read or change the settings.
set -eu

group=hyfs
shared_folder=/Users/Shared
settings_folder=$shared_folder/Kestrova/HYFS

if ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
fi

if [ -n "${PKEXEC_UID:-}" ]; then
  user=$(getent passwd "$PKEXEC_UID" | cut -d: -f1)
  if [ -n "$user" ] && ! id -nG "$user" | tr ' ' '\n' | grep -qx "$group"; then
    usermod -aG "$group" "$user" 2>/dev/null || gpasswd -a "$user" "$group" >/dev/null
  fi
fi

# Made here, before the service first starts, so that nobody else can make
# them first in the shared folder, which every user may write.
[ -d "$shared_folder" ] || install -d -m 1777 "$shared_folder"
for folder in "$shared_folder/Kestrova" "$settings_folder"; do
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    install -d -m 0755 "$folder"
  fi
  # The control app of the user installing the service may have made them
  # before the service ever ran: they become root's. Another user's are
  # refused below.
  if [ -n "${PKEXEC_UID:-}" ] && [ ! -L "$folder" ] && [ -d "$folder" ] &&
     [ "$(stat -c %u "$folder")" = "$PKEXEC_UID" ]; then
    chown -h root "$folder"
  fi
  if [ -L "$folder" ] || [ ! -d "$folder" ] || [ "$(stat -c %u "$folder")" != 0 ]; then
    echo "daemonInstall.sh: $folder is not a folder of root's" >&2
    exit 1
  fi
  # An earlier release made these 0777: closed first, so that nobody else
  # can swap what is checked next.
  chmod go-w "$folder"
done
chgrp "$group" "$settings_folder"
chmod 2770 "$settings_folder"
for file in "$settings_folder/HYFS.ini" "$settings_folder/HYFS.lockfile"; do
  if [ -f "$file" ] && [ ! -L "$file" ]; then
    chgrp -h "$group" "$file"
    chmod 0660 "$file"
  fi
done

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
