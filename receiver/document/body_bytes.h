#ifndef QV_RECEIVER_DOCUMENT_BODY_BYTES_H
#define QV_RECEIVER_DOCUMENT_BODY_BYTES_H

#include <cstddef>
#include <cstring>
#include <string>

// The bytes of a request body wherever they are kept (in memory, in a spool
// file), read in pieces, so that a large body need never be held whole.
class BodyBytes {
public:
    virtual ~BodyBytes() = default;
    virtual std::size_t size() const = 0;
    // Copies size bytes at offset (within size()) into out. False with a
    // message when they cannot be read.
    virtual bool read(std::size_t offset, char* out, std::size_t size, std::string& error) const = 0;
};

// A body held in memory (referenced, not copied).
class StringBytes : public BodyBytes {
public:
    explicit StringBytes(const std::string& body) : body_(body) {}
    std::size_t size() const override { return body_.size(); }
    bool read(std::size_t offset, char* out, std::size_t size, std::string&) const override {
        if (size != 0) std::memcpy(out, body_.data() + offset, size);
        return true;
    }

private:
    const std::string& body_;
};

#endif
