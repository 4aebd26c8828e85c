// The six callbacks of a block built on the skeleton, each handing over to its
// frame. Include once in a block source, after its blockDescriptor and before
// the S-function glue.
#pragma once

#include "block/skeleton.h"

static void mdlInitializeSizes(SimStruct* S)
{
    skeletonInitializeSizes(S);
}

static void mdlInitializeSampleTimes(SimStruct* S)
{
    skeletonInitializeSampleTimes(S);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S)
{
    skeletonInitializeConditions(S);
}

static void mdlOutputs(SimStruct* S, int_T)
{
    skeletonOutputs(S);
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct* S, int_T)
{
    skeletonUpdate(S);
}

static void mdlTerminate(SimStruct* S)
{
    skeletonTerminate(S);
}
