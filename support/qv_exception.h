#ifndef QV_SUPPORT_QV_EXCEPTION_H
#define QV_SUPPORT_QV_EXCEPTION_H

#include <exception>
#include <string>

// A failure the system detected itself and can describe. The message is
// built where the failure is raised and reported unchanged by whoever
// catches it at a boundary.
class QVException : public std::exception {
public:
    QVException() = default;
    explicit QVException(const std::string& message);
    explicit QVException(const char* message);  // null counts as empty

    // The message; an empty text when none was given. Never null.
    const char* what() const noexcept override;

private:
    std::string message_;
};

// The media server holds no value for a requested property. Boundaries
// that see it report nothing: a missing value is not a failure.
class QVWIMPNoDataException : public QVException {
public:
    using QVException::QVException;
};

// Belongs to TimedLock. Entering a lock waits without limit, so nothing
// raises it; the type exists for the one guard that still catches it.
class CriticalSectionTimeout {};

#endif
