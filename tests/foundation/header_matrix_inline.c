/* The inline array calls compile as C too. */
#define BLOCKSIM_INLINE_ARRAYS
#include "matrix.h"
