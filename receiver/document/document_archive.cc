#include "receiver/document/document_archive.h"

#include "receiver/document/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <utility>

namespace {

// The fastest level: documents are markup and shrink well anyway, and the
// compression runs on every upload before the store is touched.
const int kLevel = Z_BEST_SPEED;

}  // namespace

bool archiveDocument(const std::string& document, ArchivedDocument& archived, std::size_t cutOffset,
                     std::size_t cutLength) {
    if (cutOffset > document.size()) cutOffset = document.size();
    if (cutLength > document.size() - cutOffset) cutLength = document.size() - cutOffset;
    const std::pair<const char*, std::size_t> pieces[] = {
        {document.data(), cutOffset},
        {document.data() + cutOffset + cutLength, document.size() - cutOffset - cutLength}};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    z_stream stream{};
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        deflateInit(&stream, kLevel) != Z_OK) {
        return false;
    }
    archived.compressed.clear();
    // Markup shrinks well: start at a tenth and grow as needed.
    archived.compressed.resize(document.size() / 10 + 64);
    std::size_t produced = 0;
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
        const char* data = pieces[i].first;
        std::size_t left = pieces[i].second;
        ok = EVP_DigestUpdate(digest.get(), data, left) == 1;
        bool last = i == 1;
        // zlib counts in 32 bits: feed at most 1 GiB at a time.
        do {
            std::size_t chunk = left < (std::size_t(1) << 30) ? left : (std::size_t(1) << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            stream.avail_in = static_cast<uInt>(chunk);
            data += chunk;
            left -= chunk;
            int flush = last && left == 0 ? Z_FINISH : Z_NO_FLUSH;
            int result;
            do {
                if (produced == archived.compressed.size()) archived.compressed.resize(produced * 2);
                std::size_t room = archived.compressed.size() - produced;
                stream.next_out = reinterpret_cast<Bytef*>(&archived.compressed[produced]);
                stream.avail_out = static_cast<uInt>(room < (std::size_t(1) << 30) ? room : (std::size_t(1) << 30));
                uInt before = stream.avail_out;
                result = deflate(&stream, flush);
                produced += before - stream.avail_out;
                if (result == Z_STREAM_ERROR) ok = false;
            } while (ok && (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END)));
        } while (ok && left > 0);
    }
    deflateEnd(&stream);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(digest.get(), hash, &size) != 1) {
        archived.compressed.clear();
        return false;
    }
    archived.compressed.resize(produced);
    archived.compressed.shrink_to_fit();
    archived.size = static_cast<int64_t>(document.size() - cutLength);
    archived.digest = hexText(hash, size);
    return true;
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
