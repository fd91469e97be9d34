/*
 * The start-up step is empty here: both arguments go unused.
 */
#include "platform/dos_start.h"

void dos_start(int, char**) {}
