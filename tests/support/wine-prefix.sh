#!/usr/bin/env bash
# Makes the test run's Wine prefix ($WINEPREFIX) once, and gives it only the drives of
# $MIREVO_WINE_DRIVES ("t=/folder;b=/folder;..."): Wine's Z: (the machine's root) and
# every other letter but C: go, and the profile's folders (Desktop, Documents, ...) are
# folders of the prefix, never links into a home folder. Run it with HOME set to a folder
# of the test run (scripts/run-windows.sh does).
set -euo pipefail
wine=${1:?wine loader}
: "${WINEPREFIX:?}" "${MIREVO_WINE_DRIVES:?}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
  test -f "$WINEPREFIX/system.reg"
fi

devices=$WINEPREFIX/dosdevices
for link in "$devices"/?: "$devices"/?::; do
  [ -e "$link" ] || [ -L "$link" ] || continue
  case "$(basename "$link")" in c:) continue ;; esac
  rm -f "$link"
done
IFS=';' read -r -a drives <<<"$MIREVO_WINE_DRIVES"
for drive in "${drives[@]}"; do
  letter=${drive%%=*}
  folder=${drive#*=}
  mkdir -p "$folder"
  ln -sfn "$folder" "$devices/${letter,,}:"
done

# Wine links the profile's folders to the home folder's; here they are the prefix's own.
for user in "$WINEPREFIX"/drive_c/users/*; do
  for entry in "$user"/* "$user"/AppData/*; do
    if [ -L "$entry" ]; then
      rm -f "$entry"
      mkdir -p "$entry"
    fi
  done
done
