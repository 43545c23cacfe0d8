/*
 * Packs an upload's text for storage and unpacks it again. archiveDocument deflates it with zlib
 * and records its length and SHA-256 hex digest. expandDocument inflates into a buffer of exactly
 * the recorded length and accepts the result only if length and digest both match.
 */
#include "receiver/document_archive.h"

#include "receiver/password_hash.h"

#include <zlib.h>

namespace {

// The fastest level: documents are markup and shrink well anyway, and the
// compression runs on every upload before the store is touched.
const int kLevel = Z_BEST_SPEED;

}  // namespace

bool archiveDocument(const std::string& document, ArchivedDocument& archived) {
    // compressBound gives the worst-case output size; compress2 rewrites bound to the bytes
    // actually written, and the buffer is cut to that.
    uLongf bound = compressBound(static_cast<uLong>(document.size()));
    archived.compressed.resize(bound);
    if (compress2(reinterpret_cast<Bytef*>(&archived.compressed[0]), &bound,
                  reinterpret_cast<const Bytef*>(document.data()), static_cast<uLong>(document.size()),
                  kLevel) != Z_OK) {
        archived.compressed.clear();
        return false;
    }
    archived.compressed.resize(bound);
    archived.size = static_cast<int64_t>(document.size());
    archived.digest = sha256Hex(document);
    // An empty digest counts as failure even though compression succeeded.
    return !archived.digest.empty();
}

bool expandDocument(const std::string& compressed, int64_t size, const std::string& digest,
                    std::string& document, std::string& error) {
    // A size beyond any upload the receiver accepts means the row is damaged.
    if (size < 0 || size > (int64_t(1) << 32)) {
        error = "impossible document size " + std::to_string(size);
        return false;
    }
    document.assign(static_cast<std::size_t>(size), '\0');
    uLongf length = static_cast<uLongf>(size);
    int result = uncompress(reinterpret_cast<Bytef*>(size > 0 ? &document[0] : nullptr), &length,
                            reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uLong>(compressed.size()));
    // A stream that inflates to more than size bytes does not fit and makes uncompress fail; one
    // that inflates to fewer leaves length short. Both are refused.
    if (result != Z_OK || length != static_cast<uLongf>(size)) {
        document.clear();
        error = result == Z_OK ? "document shorter than recorded" : std::string("document does not expand: ") + zError(result);
        return false;
    }
    if (sha256Hex(document) != digest) {
        document.clear();
        error = "document does not match its digest";
        return false;
    }
    return true;
}
