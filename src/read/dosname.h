// Squeezing archive names into the DOS 8.3 form (-q).
#pragma once

// 1 changed, 0 unchanged, -1 not convertible (a component would be empty).
int dos_name_convert(const char* source, char* destination);
int dots_ahead(const char* position);
