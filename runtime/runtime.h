// The shell's whole runtime: the VEXO system-call stubs, the string and
// memory routines, and the kernel interface of abi/. Nothing here
// comes from a library; every routine is defined in runtime/.
#pragma once
#include "abi/calls.h"
#include "abi/constants.h"
#include "abi/records.h"

using namespace vexo::abi;
using usize = unsigned long;

#define offsetof(type, field) __builtin_offsetof(type, field)

extern "C" {

// System-call stubs: one per call, each returning the kernel's x0 unchanged.
#define VEXO_CALL(num, name, params, args) i64 name params;
#define VEXO_CALL_ALIAS(num, name, params) i64 name params;
#include "abi/calls.def"
#undef VEXO_CALL
#undef VEXO_CALL_ALIAS

void *memcpy(void *dst, const void *src, usize n);
void *memset(void *dst, int value, usize n);
int memcmp(const void *a, const void *b, usize n);
usize strlen(const char *s);
usize strnlen(const char *s, usize limit);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, usize limit);
char *strcpy(char *dst, const char *src);

}  // extern "C"
