#pragma once

#include <exception>

// Thrown by the safe converter's copying walk for a file over the size limit of safes.
class fileTooBigException : public std::exception
{
public:
    const char* what() const noexcept override { return "fileTooBigException"; }
};
