(module (func $start (loop $forever (br $forever))) (start $start) (func (export "run") (result i32) (i32.const 0)))
