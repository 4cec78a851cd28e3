#!/usr/bin/env bash
# Four quick Shift taps in an editor (two double taps, the third tap pressed while the first
# capture is about to copy) never offer the clipboard's text to replace the selection: the copy
# waits for Shift to go up, and a copy that failed over a standing selection is not replaceable.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/trigger_lib.sh"

start_with_page
start_editor 'keep-line'

focus_editor || fail "cannot focus mousepad"
timeout 5 xdotool key ctrl+a
# The test page applies the clipboard's "apply-clip" over a replaceable target with nothing copied.
printf 'apply-clip' | timeout 5 xclip -selection clipboard -i
focus_editor || fail "cannot focus mousepad again"
timeout 10 xdotool keydown shift sleep 0.06 keyup shift sleep 0.06 keydown shift sleep 0.06 keyup shift \
  sleep 0.03 keydown shift sleep 0.1 keyup shift sleep 0.06 keydown shift sleep 0.06 keyup shift

# The second double tap is ignored, broken up by the copy chord, or captures once more: wait until
# every capture has opened the popover and the page has decided on every open.
opens() { grep -c '^e2e: e2e_echo {"keys"' "$E2E_WORK/stderr"; }
settled() {
  [ "$(opens)" -ge 1 ] && [ "$(grep -c '^e2e: e2e_echo {"acted"' "$E2E_WORK/stderr")" -eq "$(opens)" ] &&
    [ "$(grep -c "trigger: capturing selection" "$LOG_FILE")" -eq "$(grep -c "trigger: popover shown" "$LOG_FILE")" ]
}
wait_for 30 settled || fail "the taps did not settle: $(grep -E 'trigger: ' "$LOG_FILE" | tail -5)"

captures=$(grep "trigger: has_selection=" "$LOG_FILE")
while read -r open; do
  [ "$(jq -c '.open.hasSelection' <<<"$open")" = true ] && [ "$(jq -c '.open.selectedText' <<<"$open")" = '"keep-line"' ] && continue
  [ "$(jq -c '.open.replaceable' <<<"$open")" = false ] || fail "the clipboard's text is offered to replace the selection: $captures"
done < <(grep '^e2e: e2e_echo {"keys"' "$E2E_WORK/stderr" | sed 's/^e2e: e2e_echo //')
grep -q '"acted":"apply"' "$E2E_WORK/stderr" && fail "the page was offered a replacement: $captures"
editor_text_is "keep-line" || fail "the document reads '$(editor_text)' after: $captures"

kill -0 "$TOLVANE_PID" || fail "program exited"
echo "ok"
