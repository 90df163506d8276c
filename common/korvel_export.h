#pragma once
// Everything is built with hidden visibility; a name leaves its library only
// through this mark.
#define KORVEL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define KORVEL_EXTERN_C extern "C"
#else
#define KORVEL_EXTERN_C
#endif

#define KORVEL_API KORVEL_EXTERN_C KORVEL_EXPORT
