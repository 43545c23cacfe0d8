/*
 * Stores a copy of the message for what(); a null C string becomes empty.
 */
#include "support/qv_exception.h"

QVException::QVException(const std::string& message) : message_(message) {}

QVException::QVException(const char* message) : message_(message ? message : "") {}

const char* QVException::what() const noexcept { return message_.c_str(); }
