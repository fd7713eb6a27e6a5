#!/bin/sh
# Run at each login by the system-wide autostart entry. It starts the agent for
# a user an administrator has set up (sudo setup.sh configure <uid>) before the
# agent has made the user's own login item, which has the same file name and so
# hides this entry; for everyone else it does nothing.
[ -f "/opt/belvane/users/$(id -u)" ] || exit 0
exec /opt/belvane/app/Belvane --background
