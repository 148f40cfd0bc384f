// Squeezing archive names into the DOS 8.3 form (-q).
#pragma once

// What the conversion did: the name is not convertible (a component would be empty), or
// came out as it went in, or was changed.
enum class DosConversion { failed, unchanged, changed };
DosConversion dos_name_convert(const char* source, char* destination);
int dots_ahead(const char* position);
