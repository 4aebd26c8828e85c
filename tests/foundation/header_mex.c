/* Each host header compiles on its own. */
#include "mex.h"
