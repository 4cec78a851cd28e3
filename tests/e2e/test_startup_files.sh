#!/usr/bin/env bash
# Start-up against files left by an earlier run: an existing device id is kept as it is, an
# unusable settings.json gives the defaults, is named in the log and stays untouched, and the
# permission lines reflect this desktop (the test's own accessibility bus and X server). The
# files were left readable by everyone, as earlier versions made them: they become the user's alone.
source "$(dirname "$0")/lib.sh"

mkdir -p "$DATA_DIR" "$(dirname "$LOG_FILE")"
printf '0d9e8a54-3a5c-4c53-9d0b-8d1f2b7c6e11\n' > "$DATA_DIR/device_id"
printf '{"theme": "light", "theme": "dark"}' > "$DATA_DIR/settings.json"
printf '{"history":[],"pending":[]}' > "$DATA_DIR/receipts.json"
printf '00:00:00 an earlier run\n' > "$LOG_FILE"
chmod 0755 "$DATA_DIR" "$(dirname "$LOG_FILE")"
chmod 0644 "$DATA_DIR/device_id" "$DATA_DIR/settings.json" "$DATA_DIR/receipts.json" "$LOG_FILE"
settings_before=$(cat "$DATA_DIR/settings.json")

start_tolvane
wait_for 20 grep -q "^.\{9\}X11 input listener: " "$LOG_FILE" 2>/dev/null || fail "no permission lines in the log"

grep -q "^.\{9\}settings: ignored $DATA_DIR/settings.json (key theme is given twice); using the defaults$" "$LOG_FILE" \
  || fail "the unusable settings file was not reported"
[ "$(cat "$DATA_DIR/settings.json")" = "$settings_before" ] || fail "settings.json was changed"
printf '0d9e8a54-3a5c-4c53-9d0b-8d1f2b7c6e11\n' | cmp -s - "$DATA_DIR/device_id" || fail "device_id was rewritten"
grep -q "^.\{9\}autostart: enabled$" "$LOG_FILE" || fail "the default start-at-login was not applied"
[ -f "$HOME/.config/autostart/tolvane.desktop" ] || fail "no autostart entry"
grep -q "^.\{9\}AT-SPI accessibility bus answers: true$" "$LOG_FILE" || fail "the accessibility bus did not answer"
grep -q "^.\{9\}X11 input listener: XInput2 available$" "$LOG_FILE" || fail "XInput2 was not found"
for path in "$DATA_DIR" "$(dirname "$LOG_FILE")"; do
  [ "$(stat -c %a "$path")" = 700 ] || fail "$path is not the user's alone: $(stat -c %a "$path")"
done
for path in "$DATA_DIR/device_id" "$DATA_DIR/settings.json" "$DATA_DIR/receipts.json" "$LOG_FILE"; do
  [ "$(stat -c %a "$path")" = 600 ] || fail "$path is not the user's alone: $(stat -c %a "$path")"
done
kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
