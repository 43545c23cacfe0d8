#ifndef QV_RECEIVER_NET_BODY_SPOOL_H
#define QV_RECEIVER_NET_BODY_SPOOL_H

#include <cstddef>
#include <string>

// A request body on its way in, kept in a nameless temporary file in a
// directory, so a large or slow upload holds no memory. The file vanishes
// when the spool is destroyed, and with the process. One thread at a time.
class BodySpool {
public:
    BodySpool() = default;
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    // Creates the file in directory. False with a message.
    bool open(const std::string& directory, std::string& error);

    // Appends size bytes. False with a message (disk full, I/O error).
    bool append(const char* data, std::size_t size, std::string& error);

    std::size_t size() const { return size_; }

    // Reads the whole body into body. False with a message.
    bool readAll(std::string& body, std::string& error) const;

    // Copies size bytes at offset (within size()) into out. False with a message.
    bool read(std::size_t offset, char* out, std::size_t size, std::string& error) const;

private:
    int fd_ = -1;
    std::size_t size_ = 0;
};

#endif
