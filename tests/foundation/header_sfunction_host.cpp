// Each host header compiles on its own.
#include "sfunction_host.h"
