// The manual page and its pager.
#include "cli/manual.h"

#include <cstdio>

#include "host/host.h"

const char manual_text[] = {
#include "manual_text.inc"
};

bool is_console(int handle) {
    int info = host_device_info(handle);
    return info >= 0 && (info & 0x80) && (info & 0x03);
}

void manual_print() {
    for (const char* p = manual_text; *p; ++p)
        if (*p != '\r') std::putchar(*p);
}
