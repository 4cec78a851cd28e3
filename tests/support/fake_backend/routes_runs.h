#pragma once
// The scripted run-segment and usage routes of the fake backend.
//
// POST /v1/runs/segment answers by the request's "action_id":
//   "echo"                  streams the segment's input back word by word, a receipt naming the segment, done
//   "three"                 "t" items "one ", "two ", "three", then done
//   "crlf"                  the same three items with CRLF line ends, comments, id: and retry: lines
//   "empty"                 done without any "t" item
//   "huge"                  one "t" item of 1 MiB on a single line, then done
//   "ends-early"            two "t" items, then the stream ends without done
//   "error-pixie"           an error event: out_of_pixie, needed 5, available -1
//   "text-then-error"       one "t" item, then an error event with the code out_of_pixie
//   "error-then-done"       an error event whose data does not parse, then done
//   "audio"                 one audio item without "mime", then done
//   "bad-utf8"              a data line that is not valid UTF-8
//   "slow"                  one "t" item every 20 ms, 500 of them, then done
//   "broken"                one "t" item, then the connection drops mid-stream
//   "hang"                  status 200 and then nothing, until the client gives up (at most 30 s)
//   "http-401", "http-402-empty", "http-402-text", "http-404", "http-410", "http-500",
//   "unknown-action"        error replies with those statuses and bodies
//   "title_case", "reverse_words", "word_count", "notes_markdown"
//                           the local backend's sample results (sample_actions.h)
// and any other action id like "echo".
//
// POST /v1/usage/events answers 200; the request log keeps what was uploaded.
#include "fake_backend.h"

namespace fake {
void add_run_routes(Backend& backend);
}
