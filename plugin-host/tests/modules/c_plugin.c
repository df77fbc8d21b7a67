// A plug-in written in C and built with clang for wasm32 without a C library: "shout" reads its
// capability input, logs through the host, and answers with the input text in capitals.

#define IMPORT(name) __attribute__((import_module("quelvarn"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

typedef long long handle;

IMPORT(input_length) long long input_length(void);
IMPORT(input_read) void input_read(char* destination);
IMPORT(block_new) handle block_new(char const* bytes, int length);
IMPORT(output_set) void output_set(handle block);
IMPORT(error_set) void error_set(handle block);
IMPORT(quelvarn_log) handle quelvarn_log(handle message);

static char input[65536];
static char output[65536 + 32];

static int length_of(char const* text) {
    int length = 0;
    while (text[length])
        ++length;
    return length;
}

static int append(char* to, int at, char const* text) {
    for (int index = 0; text[index]; ++index)
        to[at++] = text[index];
    return at;
}

// The value of "input" in the capability input; escapes are kept as they are.
static int find_input(int length, int* start) {
    static char const key[] = "\"input\":\"";
    for (int at = 0; at + 9 <= length; ++at) {
        int match = 1;
        for (int k = 0; k < 9 && match; ++k)
            match = input[at + k] == key[k];
        if (!match)
            continue;
        int end = at + 9;
        while (end < length && input[end] != '"')
            end += input[end] == '\\' ? 2 : 1;
        *start = at + 9;
        return end - *start;
    }
    return -1;
}

EXPORT(shout) int shout(void) {
    long long length = input_length();
    if (length > (long long)sizeof input) {
        static char const too_long[] = "input too long";
        error_set(block_new(too_long, length_of(too_long)));
        return 1;
    }
    input_read(input);
    int start = 0;
    int count = find_input((int)length, &start);
    if (count < 0)
        return 2;
    static char const note[] = "shouting";
    quelvarn_log(block_new(note, length_of(note)));
    int at = append(output, 0, "{\"output\":\"");
    for (int index = 0; index < count; ++index) {
        char c = input[start + index];
        if (c == '\\') {
            // An escape stays as written: "\n" must not become "\N".
            output[at++] = c;
            output[at++] = input[start + ++index];
            continue;
        }
        output[at++] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
    }
    at = append(output, at, "\"}");
    output_set(block_new(output, at));
    return 0;
}
