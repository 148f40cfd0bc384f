// The state of the run as a whole: its report of failures (archive/message.h), the exit
// codes it can end with and the one way out when memory runs out (host/host.h).
#pragma once

#include "archive/message.h"
#include "host/host.h"
