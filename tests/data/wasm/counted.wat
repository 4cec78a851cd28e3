(module
  (func (export "straight") (result i32)        ;; 4
    (nop) (drop (i32.const 9)) (i32.add (i32.const 1) (i32.const 2)))
  (func (export "loop") (param $n i32) (result i32)   ;; 2 + n * 9 + 4 + 1
    (local $i i32)
    (local.set $i (i32.const 0))
    (block $out
      (loop $l
        (br_if $out (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
    (local.get $i))
  (func (export "branches") (param $x i32) (result i32) ;; x != 0: 2 + 1; x == 0: 2 + 3
    (if (result i32) (local.get $x)
      (then (i32.const 10))
      (else (return (i32.add (i32.const 20) (i32.const 1))))))
  (func (export "early") (param $x i32) (result i32)    ;; taken br_if skips the rest: 3; else 3 + 3
    (block $b (result i32)
      (br_if $b (i32.const 5) (local.get $x))
      (drop)
      (i32.mul (i32.const 6) (i32.const 7))))
  (func (export "no_else") (param $x i32) (result i32)  ;; 2 + (x != 0: 2) + 3
    (local $r i32)
    (if (local.get $x) (then (local.set $r (i32.const 3))))
    (i32.add (local.get $r) (i32.const 1)))
  (func (export "arm_exit") (param $x i32) (result i32) ;; x == 0: 2 + 3; 1: 2 + 4 + 2 + 3; 2: 2 + 4 + 3
    (local $r i32)
    (if (local.get $x)
      (then
        (br_if 0 (i32.eq (local.get $x) (i32.const 2)))  ;; leaves the if without its arm's end
        (local.set $r (i32.const 5))))
    (i32.add (local.get $r) (i32.const 1)))
  (func (export "arm_table") (param $x i32) (result i32) ;; x == 0: 2 + 2 + 1; 1: 2 + 4 + 1; 2: 2 + 4 + 2 + 1
    (local $r i32)
    (block $out
      (if (local.get $x)  ;; x = 1 leaves the block, x = 2 takes the default: the if
        (then (br_table $out 0 (i32.sub (local.get $x) (i32.const 1)))))
      (local.set $r (i32.const 8)))
    (local.get $r))
)
