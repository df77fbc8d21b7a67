(module (import "quelvarn" "g" (global i32)) (func (export "run") (result i32) (i32.const 0)))
