#!/usr/bin/env bash
# A double tap of Shift in a GTK application copies its selection, puts the user's clipboard
# back (text, then a PNG image), and opens the popover with the capture payload; Escape with
# the popover unfocused hides it again.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_app "captured"
printf 'user clip ü' | timeout 5 xclip -selection clipboard -i
start_with_page
double_shift
wait_for 10 opened 1 || fail "no tolvane-open after a double Shift"

keys=$(last_open | jq -r '.keys | join(",")')
[ "$keys" = "selectedText,clipboardText,clipboardImage,clipboardImagePixels,hasSelection,deviceId,backendUrl,apiKey,apiToken,replaceable,updateVersion,theme,appLang,actionConfig,preferLocal,monX,monY,monW,monH,curX,curY,selX,selY,selW,selH" ] \
  || fail "payload keys out of order: $keys"
[ "$(field selectedText)" = '"captured"' ] || fail "selectedText $(field selectedText)"
[ "$(field clipboardText)" = '"user clip ü"' ] || fail "clipboardText $(field clipboardText)"
[ "$(field hasSelection)" = true ] || fail "hasSelection"
[ "$(field replaceable)" = true ] || fail "an editable entry is not replaceable"
[ "$(field monW)" = 1280 ] || fail "monW $(field monW)"
grep -q "trigger: has_selection=true selection_len=8 copied=true replaceable=true" "$LOG_FILE" || fail "no capture line"
[ "$(timeout 5 xclip -selection clipboard -o)" = "user clip ü" ] || fail "the clipboard text was not restored"

# Escape while another window has the focus hides the popover.
focus_app || fail "cannot focus the selection app again"
timeout 5 xdotool key Escape
wait_for 10 grep -q '^e2e: e2e_echo {"hidden":true}' "$E2E_WORK/stderr" || fail "Escape did not hide the popover"

# An image on the clipboard is reported and comes back with the same pixels.
convert -size 40x30 gradient:red-blue -depth 8 "$E2E_WORK/before.png"
timeout 5 xclip -selection clipboard -t image/png -i "$E2E_WORK/before.png"
double_shift
wait_for 10 opened 2 || fail "no second tolvane-open"
[ "$(field clipboardImage)" = true ] || fail "clipboardImage $(field clipboardImage)"
[ "$(field clipboardImagePixels)" = 1200 ] || fail "clipboardImagePixels $(field clipboardImagePixels)"
timeout 5 xclip -selection clipboard -t image/png -o >"$E2E_WORK/after.png" || fail "no image on the clipboard afterwards"
[ "$(compare -metric AE "$E2E_WORK/before.png" "$E2E_WORK/after.png" null: 2>&1)" = 0 ] || fail "the image came back changed"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
