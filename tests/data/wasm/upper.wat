;; Upper-cases its input (ASCII letters) and emits it: the text of the first step, or the bytes
;; handed on from the step before.
(module
  (import "skerrow" "emit" (func $emit (param i32 i32)))
  (memory (export "memory") 1)
  (global $top (mut i32) (i32.const 1024))
  (global $pos (mut i32) (i32.const 0))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32) (local $pages i32)
    (local.set $p (global.get $top))
    (global.set $top (i32.add (global.get $top) (local.get $n)))
    (local.set $pages (i32.shr_u (i32.add (global.get $top) (i32.const 65535)) (i32.const 16)))
    (if (i32.gt_u (local.get $pages) (memory.size))
      (then (if (i32.lt_s (memory.grow (i32.sub (local.get $pages) (memory.size))) (i32.const 0))
        (then (unreachable)))))
    (local.get $p))
  ;; An unsigned LEB128 length at $pos; moves $pos past it.
  (func $leb (result i32)
    (local $v i32) (local $shift i32) (local $b i32)
    (loop $more
      (local.set $b (i32.load8_u (global.get $pos)))
      (global.set $pos (i32.add (global.get $pos) (i32.const 1)))
      (local.set $v (i32.or (local.get $v)
        (i32.shl (i32.and (local.get $b) (i32.const 0x7f)) (local.get $shift))))
      (local.set $shift (i32.add (local.get $shift) (i32.const 7)))
      (br_if $more (i32.and (local.get $b) (i32.const 0x80))))
    (local.get $v))
  ;; Upper-cases the next length-prefixed field in place and emits it.
  (func $field
    (local $n i32) (local $at i32) (local $end i32) (local $b i32)
    (local.set $n (call $leb))
    (local.set $at (global.get $pos))
    (local.set $end (i32.add (local.get $at) (local.get $n)))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $at) (local.get $end)))
        (local.set $b (i32.load8_u (local.get $at)))
        (if (i32.le_u (i32.sub (local.get $b) (i32.const 97)) (i32.const 25))
          (then (i32.store8 (local.get $at) (i32.sub (local.get $b) (i32.const 32)))))
        (local.set $at (i32.add (local.get $at) (i32.const 1)))
        (br $next)))
    (if (local.get $n) (then (call $emit (global.get $pos) (local.get $n))))
    (global.set $pos (local.get $end)))
  (func (export "run") (param $p i32) (param $n i32)
    (global.set $pos (local.get $p))
    (call $field)
    (call $field))
)
