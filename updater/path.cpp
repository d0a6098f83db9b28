/*
 * Joins C strings with "/"; the argument list must end with a null pointer, and a null first gives
 * "".
 */
#include "path.h"

#include <cstdarg>

std::string BuildPath(const char* first, ...) {
    std::string path;
    if (!first)
        return path;
    path = first;
    va_list args;
    va_start(args, first);
    while (const char* part = va_arg(args, const char*)) {
        path += '/';
        path += part;
    }
    va_end(args);
    return path;
}
