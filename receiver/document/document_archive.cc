/*
 * Compresses a document with zlib deflate at the fastest level while taking its SHA-256 and
 * length, and expands and checks it again. DocumentArchiver keeps one deflate stream, digest and
 * growing output buffer in State: add feeds pieces, and finish flushes the stream and hands over
 * the compressed bytes, size and hex digest, after which nothing more is taken. archiveDocument
 * archives a whole string with one range cut out. expandDocument inflates to the recorded size and
 * rejects any result whose length or digest differs.
 */
#include "receiver/document/document_archive.h"

#include "receiver/document/digest.h"

#include <zlib.h>

#include <memory>
#include <utility>

namespace {

// The fastest level: documents are markup and shrink well anyway, and the
// compression runs on every upload before the store is touched.
const int kLevel = Z_BEST_SPEED;

}  // namespace

// produced counts the bytes of compressed already written, the rest being spare room; size counts
// the uncompressed bytes added; ok becomes false for good after a failure or after finish.
struct DocumentArchiver::State {
    Sha256 digest;
    z_stream stream{};
    bool ok = false;
    std::string compressed;
    std::size_t produced = 0;
    int64_t size = 0;
};

DocumentArchiver::DocumentArchiver() : state_(new State) {
    // When deflateInit fails, ok stays false, the buffer stays empty, every add is ignored and
    // finish returns false.
    state_->ok = deflateInit(&state_->stream, kLevel) == Z_OK;
    // Markup shrinks well: start small and grow as needed.
    if (state_->ok) state_->compressed.resize(64 * 1024);
}

DocumentArchiver::~DocumentArchiver() {
    deflateEnd(&state_->stream);
    delete state_;
}

void DocumentArchiver::add(const char* data, std::size_t size) {
    // Empty pieces are skipped, so they change neither the digest nor the size.
    if (!state_->ok || size == 0) return;
    state_->digest.update(data, size);
    state_->size += static_cast<int64_t>(size);
    state_->ok = deflateSome(data, size, false);
}

bool DocumentArchiver::deflateSome(const char* data, std::size_t left, bool last) {
    State& state = *state_;
    z_stream& stream = state.stream;
    // zlib counts in 32 bits: feed at most 1 GiB at a time.
    do {
        // A 3 GiB piece goes in as three 1 GiB chunks, and Z_FINISH is passed only with the last
        // chunk of the closing call.
        std::size_t chunk = left < (std::size_t(1) << 30) ? left : (std::size_t(1) << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(chunk);
        data += chunk;
        left -= chunk;
        int flush = last && left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            // The buffer doubles when full: 64 KiB, then 128 KiB and so on; produced never exceeds
            // its size.
            if (state.produced == state.compressed.size()) state.compressed.resize(state.produced * 2);
            std::size_t room = state.compressed.size() - state.produced;
            stream.next_out = reinterpret_cast<Bytef*>(&state.compressed[state.produced]);
            stream.avail_out = static_cast<uInt>(room < (std::size_t(1) << 30) ? room : (std::size_t(1) << 30));
            uInt before = stream.avail_out;
            result = deflate(&stream, flush);
            state.produced += before - stream.avail_out;
            if (result == Z_STREAM_ERROR) return false;
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    } while (left > 0);
    return true;
}

bool DocumentArchiver::finish(ArchivedDocument& archived) {
    State& state = *state_;
    // With no data the outer loop runs once with an empty chunk and Z_FINISH, flushing what
    // deflate still holds.
    if (state.ok) state.ok = deflateSome(nullptr, 0, true);
    std::string digest = state.ok ? state.digest.finishHex() : std::string();
    if (digest.empty()) {
        state.ok = false;
        return false;
    }
    state.ok = false;  // finished: nothing more is added
    // Trims the buffer to the bytes produced; swap hands them to archived without a copy.
    state.compressed.resize(state.produced);
    state.compressed.shrink_to_fit();
    archived.compressed.swap(state.compressed);
    archived.size = state.size;
    archived.digest = digest;
    return true;
}

bool archiveDocument(const std::string& document, ArchivedDocument& archived, std::size_t cutOffset,
                     std::size_t cutLength) {
    // The cut is clamped to the document: for 100 bytes, offset 90 and length 50 cut 10 bytes and
    // archive the first 90; an offset past the end cuts nothing.
    if (cutOffset > document.size()) cutOffset = document.size();
    if (cutLength > document.size() - cutOffset) cutLength = document.size() - cutOffset;
    DocumentArchiver archiver;
    archiver.add(document.data(), cutOffset);
    archiver.add(document.data() + cutOffset + cutLength, document.size() - cutOffset - cutLength);
    archived.compressed.clear();
    return archiver.finish(archived);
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
    // A stream that expands to fewer bytes than recorded is refused; one that would give more
    // makes uncompress fail.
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
