// The C interface of libsivento and the library's start-up.
#include "sivento.h"

// ---- start-up ---------------------------------------------------------------

// ---- frame entry points -----------------------------------------------------

// ---- tracking and view-window control -----------------------------------------
