#ifndef QV_RECEIVER_STORE_COPY_ROWS_H
#define QV_RECEIVER_STORE_COPY_ROWS_H

#include <cstdint>
#include <string>

// Rows in PostgreSQL COPY's binary form (FORMAT binary): the signature and
// header, then per row its field count and each field as a length and its
// bytes in network order (length -1: NULL), then the trailer finish() adds.
class CopyRows {
public:
    CopyRows() { buffer_.append("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19); }
    void row(int16_t fields) { put16(fields); }
    void int4(int32_t value) {
        put32(4);
        put32(static_cast<uint32_t>(value));
    }
    void int8(int64_t value) {
        put32(8);
        put32(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
        put32(static_cast<uint32_t>(value));
    }
    void boolean(bool value) {
        put32(1);
        buffer_ += value ? '\1' : '\0';
    }
    void bytes(const std::string& value) {
        put32(static_cast<uint32_t>(value.size()));
        buffer_ += value;
    }
    void null() { put32(0xffffffffu); }
    const std::string& finish() {
        put16(-1);
        return buffer_;
    }
    // The rows so far may be sent in pieces: take what is there, then clear
    // it and go on (the signature and header went with the first piece).
    const std::string& data() const { return buffer_; }
    void clear() { buffer_.clear(); }

private:
    void put16(int16_t value) {
        buffer_ += static_cast<char>((static_cast<uint16_t>(value) >> 8) & 0xff);
        buffer_ += static_cast<char>(static_cast<uint16_t>(value) & 0xff);
    }
    void put32(uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) buffer_ += static_cast<char>((value >> shift) & 0xff);
    }
    std::string buffer_;
};

#endif
