;; A compute-heavy export without imports, so the reference interpreter runs the same bytes: a 32-bit
;; linear congruential walk mixed into a small table in memory. "noop" returns at once.
(module
  (memory 1)
  (func (export "run") (result i32)
    (local $i i32) (local $x i32)
    (local.set $x (i32.const 12345))
    (loop $again
      (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 1103515245)) (i32.const 12345)))
      (i32.store (i32.and (local.get $x) (i32.const 0xfffc))
        (i32.xor (i32.load (i32.and (local.get $x) (i32.const 0xfffc))) (local.get $i)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $i) (i32.const 5000000))))
    (i32.const 0))
  (func (export "noop") (result i32) (i32.const 0)))
