#!/usr/bin/env python3
# Writes the hostile modules among the seeds of the seal-and-cast fuzz target (the end-to-end test
# of hostile client steps runs some of them too): python3 tests/fuzz/hostile_seeds.py (needs wat2wasm).
import os
import subprocess
import tempfile
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seeds', 'fuzz_seal_cast') + '/'
head = '''(module
  (import "skerrow" "emit" (func $emit (param i32 i32)))
  (type $ii (func (param i32) (result i32)))
  (type $forge (func (param i32 funcref)))
  (memory (export "memory") 1)
  (data (i32.const 16) "a")
  (table $t 4 funcref)
  (elem (i32.const 0) $down $forge)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func $down (param $n i32) (result i32)
    (i32.add (i32.const 1) (call_indirect (type $ii) (i32.add (local.get $n) (i32.const 1)) (i32.const 0))))
  (func $forge (param $n i32) (param $f funcref)
    (call_indirect (type $forge) (local.get $n) (local.get $f) (i32.const 1))
    (table.set $t (i32.const 2) (local.get $f))
    (call_indirect (type $forge) (i32.const 0) (ref.null func) (i32.const 2)))
  (func (export "run") (param $p i32) (param $len i32) (local $i i32)
'''
cases = {
 'forged_reference': '(call_indirect (type $forge) (i32.const 7) (ref.null func) (i32.const 1))',
 'call_indirect_recursion': '(drop (call_indirect (type $ii) (i32.const 0) (i32.const 0)))',
 'table_grow_storm': '(loop $l (drop (table.grow $t (ref.null func) (i32.const 100000))) (local.set $i (i32.add (local.get $i) (i32.const 1))) (br_if $l (i32.lt_u (local.get $i) (i32.const 300))))',
 'memory_grow_storm': '(loop $l (br_if $l (i32.ne (memory.grow (i32.const 1)) (i32.const -1)))) (unreachable)',
 'host_call_loop': '(loop $l (call $emit (i32.const 0) (i32.const 0)) (br $l))',
 'emit_flood': '(loop $l (call $emit (i32.const 16) (i32.const 1)) (br $l))',
}
for name, body in cases.items():
    wat = os.path.join(tempfile.mkdtemp(), name + '.wat')
    open(wat, 'w').write(head + body + '))')
    subprocess.check_call(['wat2wasm', wat, '-o', out + name + '.wasm'])

def leb(v):
    b = bytearray()
    while True:
        x = v & 0x7f; v >>= 7
        b.append(x | (0x80 if v else 0))
        if not v: return bytes(b)
def sec(i, body): return bytes([i]) + leb(len(body)) + body
def vec(items): return leb(len(items)) + b''.join(items)
def name(s): return leb(len(s)) + s.encode()
hdr = b'\0asm\1\0\0\0'
# memory + alloc + run exports, run's body given
def guest(run_locals, run_code, extra_tables=b''):
    types = sec(1, vec([b'\x60\x01\x7f\x01\x7f', b'\x60\x02\x7f\x7f\x00']))
    funcs = sec(3, vec([b'\x00', b'\x01']))
    tables = sec(4, extra_tables) if extra_tables else b''
    mem = sec(5, vec([b'\x00\x01']))
    exps = sec(7, vec([name('memory') + b'\x02\x00', name('alloc') + b'\x00\x00', name('run') + b'\x00\x01']))
    alloc = b'\x00\x41\x00\x0b'
    run = run_locals + run_code + b'\x0b'
    code = sec(10, vec([leb(len(alloc)) + alloc, leb(len(run)) + run]))
    return hdr + types + funcs + tables + mem + exps + code
n = 20000
open(out + 'deep_nesting.wasm', 'wb').write(guest(b'\x00', b'\x02\x40' * n + b'\x0b' * n))
open(out + 'huge_locals.wasm', 'wb').write(guest(b'\x01' + leb(10_000_000) + b'\x7f', b''))
open(out + 'many_tables.wasm', 'wb').write(guest(b'\x00', b'', vec([b'\x70\x00' + leb(100000)] * 1000)))
open(out + 'custom_section_without_name.wasm', 'wb').write(hdr + b'\x00\x00')
