;; Never ends: only its fuel or compute budget stops it.
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param $n i32) (result i32) (i32.const 1024))
  (func (export "run") (param $p i32) (param $n i32)
    (loop $forever (br $forever)))
)
