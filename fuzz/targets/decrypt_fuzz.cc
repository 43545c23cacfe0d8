// decryptFile over arbitrary bytes, through a real file as the uploader
// reads it: never reads past the end, never throws for damaged chunks.
#include "fuzz_common.h"
#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScrambledTextTable texts;
    static LogCipher cipher(texts, [](const std::string&) {});
    const std::string path = writeInput("Quorvel20260101000000.log", data, size);
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) abort();
    std::string text;
    cipher.decryptFile(file, text);
    fclose(file);
    std::string fromMemory;
    cipher.decryptBytes(reinterpret_cast<const char*>(data), size, fromMemory);
    if (fromMemory != text) abort();  // both readers agree on every input
    return 0;
}
