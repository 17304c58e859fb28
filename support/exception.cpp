#include <pelxamesh/support.h>

#include <string.h>

ZnException::ZnException() noexcept
{
    message_[0] = '\0';
}

ZnException::ZnException(const char* message) noexcept
{
    // A fixed buffer: the exception must be raisable when memory has run out.
    strncpy(message_, message ? message : "", sizeof message_ - 1);
    message_[sizeof message_ - 1] = '\0';
}

const char* ZnException::what() const noexcept
{
    return message_[0] ? message_ : "pelxamesh error";
}

ZnMemoryException::ZnMemoryException() noexcept : ZnException("out of memory") {}
