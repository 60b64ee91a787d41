// The C interface of libsivento and the library's start-up.
#include "SiventoInf.h"

#include "sivento.h"

// ---- start-up ---------------------------------------------------------------

// ---- frame entry points -----------------------------------------------------

// ---- tracking -----------------------------------------------------------------

// ---- view-window control ------------------------------------------------------
