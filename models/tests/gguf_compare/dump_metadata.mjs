// Prints the metadata of each GGUF file given on the command line as read by @huggingface/gguf:
// one JSON object per file, {"path": …, "entries": [{"key", "type", "subType", "length", "value"}]}.
// 64-bit integers are written as decimal strings; arrays longer than 4096 elements carry only their length.
import { gguf } from "@huggingface/gguf";

const pseudoKeys = new Set(["version", "tensor_count", "kv_count"]);

for (const path of process.argv.slice(2)) {
    const { typedMetadata } = await gguf(path, { allowLocalFile: true, typedMetadata: true });
    const entries = [];
    for (const [key, typed] of Object.entries(typedMetadata)) {
        if (pseudoKeys.has(key)) continue;
        const entry = { key, type: typed.type };
        if (typed.subType !== undefined) entry.subType = typed.subType;
        if (Array.isArray(typed.value)) {
            entry.length = typed.value.length;
            if (typed.value.length <= 4096) entry.value = typed.value;
        } else {
            entry.value = typed.value;
        }
        entries.push(entry);
    }
    const text = JSON.stringify({ path, entries }, (_, value) =>
        typeof value === "bigint" ? value.toString() : value,
    );
    process.stdout.write(text + "\n");
}
