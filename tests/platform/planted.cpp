/*
 * Exports one function that takes nothing and returns PLANTED_ID as an int.
 */
#include "korvel_export.h"

KORVEL_API int plantedId() { return PLANTED_ID; }
