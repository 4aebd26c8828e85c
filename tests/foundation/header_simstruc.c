/* Each host header compiles on its own. */
#include "simstruc.h"
