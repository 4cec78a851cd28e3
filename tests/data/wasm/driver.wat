;; A guest driven by its input: a list of records [op:u8][len:u16 LE][payload] run in order.
;;   0 fetch, 1 delegate, 2 llm_open, 3 llm_next (payload: stream id, i32 LE), 4 price, 5 invoke,
;;   6 emit, 7 log, 8 seed: call the import with the payload;
;;   9 trap, 10 spin forever, 11 memory.grow by the payload's i32 LE pages (result ignored).
;; A non-zero packed reply of an import is emitted, so the host sees what the guest received.
(module
  (import "skerrow" "fetch" (func $fetch (param i32 i32) (result i64)))
  (import "skerrow" "delegate" (func $delegate (param i32 i32) (result i64)))
  (import "skerrow" "llm_open" (func $llm_open (param i32 i32) (result i32)))
  (import "skerrow" "llm_next" (func $llm_next (param i32) (result i64)))
  (import "skerrow" "price" (func $price (param i32 i32) (result i64)))
  (import "skerrow" "invoke" (func $invoke (param i32 i32) (result i64)))
  (import "skerrow" "emit" (func $emit (param i32 i32)))
  (import "skerrow" "log" (func $log (param i32 i32) (result i64)))
  (import "skerrow" "seed" (func $seed (result i64)))
  (memory (export "memory") 2)
  (global $top (mut i32) (i32.const 65536))
  (func (export "alloc") (param $n i32) (result i32)
    (global.get $top)
    (global.set $top (i32.add (global.get $top) (local.get $n))))
  (func (export "run") (param $p i32) (param $n i32)
    (local $end i32) (local $len i32) (local $at i32) (local $r i64)
    (local.set $end (i32.add (local.get $p) (local.get $n)))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $p) (local.get $end)))
        (local.set $len (i32.load16_u offset=1 (local.get $p)))
        (local.set $at (i32.add (local.get $p) (i32.const 3)))
        (local.set $r (i64.const 0))
        (block $sw
          (block $b11 (block $b10 (block $b9 (block $b8 (block $b7 (block $b6
          (block $b5 (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
            (br_table $b0 $b1 $b2 $b3 $b4 $b5 $b6 $b7 $b8 $b9 $b10 $b11 $sw
              (i32.load8_u (local.get $p))))
            (local.set $r (call $fetch (local.get $at) (local.get $len))) (br $sw))
            (local.set $r (call $delegate (local.get $at) (local.get $len))) (br $sw))
            (drop (call $llm_open (local.get $at) (local.get $len))) (br $sw))
            (local.set $r (call $llm_next (i32.load (local.get $at)))) (br $sw))
            (local.set $r (call $price (local.get $at) (local.get $len))) (br $sw))
            (local.set $r (call $invoke (local.get $at) (local.get $len))) (br $sw))
            (call $emit (local.get $at) (local.get $len)) (br $sw))
            (local.set $r (call $log (local.get $at) (local.get $len))) (br $sw))
            (local.set $r (call $seed)) (br $sw))
            (unreachable))
            (loop $forever (br $forever)))
            (drop (memory.grow (i32.load (local.get $at)))))
        (if (i64.ne (local.get $r) (i64.const 0))
          (then (call $emit (i32.wrap_i64 (i64.shr_u (local.get $r) (i64.const 32)))
                            (i32.wrap_i64 (local.get $r)))))
        (local.set $p (i32.add (local.get $at) (local.get $len)))
        (br $next))))
)
