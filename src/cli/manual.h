// kofer's own manual page and its pager.
#pragma once

extern const char manual_text[];  // formatted pages of 66 lines, CR LF line ends, NUL-terminated

bool is_console(int handle);
void manual_print();
