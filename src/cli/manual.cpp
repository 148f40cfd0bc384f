// The manual page and its pager. The page is stored as a printer would get it (whole
// pages of 66 lines, CR LF ends, overstruck emphasis); on a terminal it is shown 22
// lines at a time with the blank lines squeezed, elsewhere written whole.
#include "cli/manual.h"

#include <cstdio>

#include "host/host.h"

const char manual_text[] = {
#include "manual_text.inc"
};

namespace {

constexpr int screen_lines = 22;     // lines shown between two prompts
constexpr int key_interrupt = 3;     // Ctrl-C as host_read_key delivers it
constexpr int device_character = 0x80;  // device word: a character device
constexpr int device_console = 0x03;    // device word: console input or output

// The prompt between two screens. True when the user asked to stop.
bool prompt_says_quit() {
    std::fputs("\r--MORE--", stdout);
    // The key is awaited on a line without a line feed: it must be seen first.
    std::fflush(stdout);
    int key = host_read_key();
    std::fputs("\r        \r", stdout);
    return key == 'q' || key == 'Q' || key == key_interrupt;
}

}  // namespace

bool is_console(int handle) {
    int info = host_device_info(handle);
    // A handle whose device word cannot be read is not taken for the console.
    return info >= 0 && (info & device_character) && (info & device_console);
}

void manual_print() {
    // Standard input matters only when the output goes to the console.
    bool paging = is_console(1) && is_console(0);
    int lines = 0;       // line feeds written on this screen
    int line_feeds = 3;  // line feeds in a row; above 2 they are dropped
    for (const char* p = manual_text; *p; ++p) {
        char c = *p;
        if (c == '\r') continue;
        line_feeds = (paging && c == '\n') ? line_feeds + 1 : 0;
        if (line_feeds > 2) continue;
        if (c == '\n') ++lines;
        std::putchar(c);
        if (lines == screen_lines) {
            if (paging && prompt_says_quit()) return;
            lines = 0;
            line_feeds = 3;
        }
    }
}
