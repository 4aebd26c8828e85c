/* Each host header compiles on its own. */
#include "tmwtypes.h"
