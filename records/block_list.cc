/*
 * Loads presentation-name patterns from a file, one per trimmed line, and answers whether a name
 * contains any of them. instance builds the process-wide list on its first call and never frees
 * it.
 */
#include "records/block_list.h"

#include "support/host_facts.h"
#include "support/path.h"
#include "support/startup_paths.h"

#include <cstdio>
#include <cstring>

const char* const BlockList::kFileName = "qvblock.cfg";

BlockList::BlockList(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return;
    // 511 characters and the terminator: a longer line arrives in pieces,
    // each taken as a line of its own.
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        char* text = trimSpace(line);
        // A null result from trimSpace is skipped like an empty line. A '#' later in a line stays
        // part of the pattern.
        if (!text || *text == '\0' || *text == '#') continue;
        patterns_.emplace_back(text);
    }
    std::fclose(file);
}

const BlockList& BlockList::instance() {
    // The list is allocated once and never deleted, so it stays usable during static destruction.
    static const BlockList* list = [] {
        std::string directory = moduleDirectory();
        return new BlockList(directory.empty() ? std::string(kFileName) : joinPath(directory, kFileName));
    }();
    return *list;
}

bool BlockList::isBlocked(const std::string& name) const {
    for (const std::string& pattern : patterns_) {
        // The check is linear in the number of patterns, and an empty list blocks nothing.
        if (name.find(pattern) != std::string::npos) return true;
    }
    return false;
}
