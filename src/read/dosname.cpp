// DOS name conversion (-q). Placeholder: names pass unchanged.
#include "read/dosname.h"

#include <cstring>

int dos_name_convert(const char* source, char* destination) {
    std::strcpy(destination, source);
    return 0;
}

int dots_ahead(const char*) { return 0; }
