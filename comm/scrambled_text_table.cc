#include "comm/scrambled_text_table.h"

#include <cstdint>
#include <cstring>

#include "scrambled_text_data.inc"

static_assert(sizeof(kScrambleKey) - 1 == 72, "the scramble key is 72 bytes");

std::unique_ptr<char[]> unscramble(const char* stored) {
    if (stored == nullptr) stored = "";
    // The generator keeps every stored text within half the key, so the key
    // offset n + i stays inside the key; a longer text is copied whole.
    size_t n = std::strlen(stored);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), stored, n + 1);
    const size_t keyLength = sizeof(kScrambleKey) - 1;
    for (size_t i = 0; i < n; ++i) {
        size_t at = n + i;
        if (at >= keyLength) break;  // longer than the key allows: the rest stays as stored
        unsigned char x = static_cast<unsigned char>(kScrambleKey[at]) ^ static_cast<unsigned char>(copy[i]);
        if (x != 0 && x != 10 && x != 13 && x != 26 && x != 34) copy[i] = static_cast<char>(x);
    }
    return copy;
}

ScrambledTextTable::ScrambledTextTable() {
    for (int slot = 0; slot < kSlotCount; ++slot) texts_[slot] = unscramble(kStoredTexts[slot]);
}

const ScrambledTextTable& ScrambledTextTable::instance() {
    static const ScrambledTextTable* table = new ScrambledTextTable();
    return *table;
}

const char* ScrambledTextTable::operator[](int slot) const {
    if (slot < 0 || slot >= kSlotCount) return "";
    return texts_[slot].get();
}

const char* ScrambledTextTable::storedText(int slot) {
    if (slot < 0 || slot >= kSlotCount) return "";
    return kStoredTexts[slot];
}

const char* ScrambledTextTable::storedPassphrase() { return kStoredPassphrase; }
