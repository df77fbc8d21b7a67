(module (memory 300) (func (export "run") (result i32) (i32.const 0)))
