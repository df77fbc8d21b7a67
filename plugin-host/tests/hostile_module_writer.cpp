// Writes the hostile modules whose huge counts a text module cannot spell cheaply: a few bytes that
// declare 10^8 or 2^32-1 locals, a function of 5000 parameters, and a recursion of 4000-local frames.
//   hostile_module_writer <folder>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void leb(Bytes& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(static_cast<std::uint8_t>(byte | (value ? 0x80 : 0)));
    } while (value);
}

void section(Bytes& module, std::uint8_t id, Bytes const& body) {
    module.push_back(id);
    leb(module, body.size());
    module.insert(module.end(), body.begin(), body.end());
}

constexpr std::uint8_t kI32 = 0x7F;
constexpr std::uint8_t kI64 = 0x7E;

// One function of type (params) -> i32, exported as "run", with one run of `locals` locals and `body`.
Bytes module_with(std::uint64_t params, std::uint64_t locals, std::uint8_t local_type, Bytes const& body) {
    Bytes module = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    Bytes types = {0x01, 0x60};
    leb(types, params);
    types.insert(types.end(), params, kI32);
    types.insert(types.end(), {0x01, kI32});
    section(module, 1, types);
    section(module, 3, {0x01, 0x00});
    section(module, 7, {0x01, 0x03, 'r', 'u', 'n', 0x00, 0x00});
    Bytes func;
    if (locals > 0) {
        func.push_back(0x01);
        leb(func, locals);
        func.push_back(local_type);
    } else {
        func.push_back(0x00);
    }
    func.insert(func.end(), body.begin(), body.end());
    func.push_back(0x0B);
    Bytes code = {0x01};
    leb(code, func.size());
    code.insert(code.end(), func.begin(), func.end());
    section(module, 10, code);
    return module;
}

bool write(std::string const& path, Bytes const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: hostile_module_writer <folder>\n";
        return 2;
    }
    std::string folder = argv[1];
    Bytes const const_zero = {0x41, 0x00};
    Bytes const call_self = {0x10, 0x00};
    bool ok = write(folder + "/many_locals.wasm", module_with(0, 100'000'000, kI32, const_zero)) &&
              write(folder + "/max_locals.wasm", module_with(0, 0xFFFFFFFFull, kI32, const_zero)) &&
              write(folder + "/many_params.wasm", module_with(5000, 0, kI32, const_zero)) &&
              write(folder + "/wide_recursion.wasm", module_with(0, 4000, kI64, call_self));
    return ok ? 0 : 1;
}
