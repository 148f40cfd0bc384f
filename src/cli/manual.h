// kofer's own manual page and its pager.
#pragma once

extern const char manual_text[];  // four formatted pages, CR LF line ends, NUL-terminated

bool is_console(int handle);
void manual_print();
