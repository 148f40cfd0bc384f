// The run's settings.
#include "run/settings.h"

Options options;
const char* const program_name = "kofer";
