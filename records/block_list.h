#ifndef QV_RECORDS_BLOCK_LIST_H
#define QV_RECORDS_BLOCK_LIST_H

#include <string>
#include <vector>

// Presentation-name patterns that are never audited, read once from
// "qvblock.cfg". Read-only after construction: isBlocked may be called from
// any thread without a lock.
class BlockList {
public:
    static const char* const kFileName;  // "qvblock.cfg"

    // Loads the patterns from path: lines of up to 511 characters (a longer
    // line counts as several), trimmed at both ends; empty lines and lines
    // starting with '#' are skipped. A file that cannot be opened gives an
    // empty list; nothing is reported.
    explicit BlockList(const std::string& path);

    // The process-wide list, loaded on first call from the module directory
    // (or the bare file name while no module directory is known). Takes no
    // lock: the first call comes from the thread that builds the Auditor.
    static const BlockList& instance();

    // True when name contains any pattern as a contiguous, case-sensitive
    // run of bytes.
    bool isBlocked(const std::string& name) const;

    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

#endif
