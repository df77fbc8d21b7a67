;; A plug-in with a compute-heavy capability "run" (a 32-bit linear congruential walk mixed into a table
;; in the first memory page) and "noop", which answers at once. Its only imports are the two calls that
;; set the output, so the reference interpreter runs the same file with dummy imports.
(module
  (import "quelvarn" "block_new" (func $block_new (param i32 i32) (result i64)))
  (import "quelvarn" "output_set" (func $output_set (param i64)))
  (memory (export "memory") 2)
  (data (i32.const 65536) "{\"output\":\"done\"}")
  (func $answer (result i32)
    (call $output_set (call $block_new (i32.const 65536) (i32.const 17)))
    (i32.const 0))
  (func (export "run") (result i32)
    (local $i i32) (local $x i32)
    (local.set $x (i32.const 12345))
    (loop $again
      (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 1103515245)) (i32.const 12345)))
      (i32.store (i32.and (local.get $x) (i32.const 0xfffc))
        (i32.xor (i32.load (i32.and (local.get $x) (i32.const 0xfffc))) (local.get $i)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $i) (i32.const 5000000))))
    (call $answer))
  (func (export "noop") (result i32) (call $answer)))
