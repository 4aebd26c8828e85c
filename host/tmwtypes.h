/*
 * Scalar types of the block-record and array interfaces.
 * Names follow the platform's C API so that block sources compile unchanged
 * against either these headers or the platform's own.
 */
#ifndef BLOCKSIM_HOST_TMWTYPES_H
#define BLOCKSIM_HOST_TMWTYPES_H

#include <stddef.h>

typedef double real_T;
typedef double time_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef unsigned char boolean_T;
typedef char char_T;
typedef size_t mwSize;
typedef size_t mwIndex;

#endif
