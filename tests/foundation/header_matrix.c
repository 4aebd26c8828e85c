/* Each host header compiles on its own. */
#include "matrix.h"
