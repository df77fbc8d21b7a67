(module (func $deep (export "run") (result i32) (call $deep)))
