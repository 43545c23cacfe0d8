#ifndef QV_RECEIVER_NET_BODY_SPOOL_H
#define QV_RECEIVER_NET_BODY_SPOOL_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// The disk that spooled bodies may take at once: in all, and from one
// client address. Safe from any thread.
class SpoolBudget {
public:
    SpoolBudget(std::size_t capBytes, std::size_t perAddressBytes) : cap_(capBytes), share_(perAddressBytes) {}

    // Reserves bytes for address; false when the total or the address's
    // share would be exceeded.
    bool reserve(const std::string& address, std::size_t bytes);
    void release(const std::string& address, std::size_t bytes);
    std::size_t used() const;

private:
    const std::size_t cap_;
    const std::size_t share_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::map<std::string, std::size_t> byAddress_;
};

// A request body on its way in, kept in a nameless temporary file in a
// directory, so a large or slow upload holds no memory. The file vanishes
// when the spool is destroyed, and with the process. One thread at a time.
class BodySpool {
public:
    BodySpool() = default;
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    // Reserves size bytes of budget for address, given back when the spool
    // is destroyed; false when the budget has no room. Before open.
    bool claim(SpoolBudget& budget, const std::string& address, std::size_t size);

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
    SpoolBudget* budget_ = nullptr;
    std::string address_;
    std::size_t claimed_ = 0;
};

#endif
