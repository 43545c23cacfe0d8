/*
 * Fills a Markup's slots, in slot order, from the first kSlotCount texts of the shared
 * ScrambledTextTable instance.
 */
#include "receiver/document/upload_document.h"

#include "comm/scrambled_text_table.h"

Markup Markup::fromScrambledTable() {
    const ScrambledTextTable& table = ScrambledTextTable::instance();
    Markup markup;
    for (int i = 0; i < kSlotCount; ++i) {
        markup.slots.push_back(table[i]);
    }
    return markup;
}
