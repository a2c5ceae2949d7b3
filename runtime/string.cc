// The shell's memory and string routines. All go one byte at a time from the
// lowest address up and compare bytes as unsigned values. The build passes
// -fno-builtin and turns vectorisation off so that the compiler neither
// widens these loops nor turns them back into calls to themselves; the
// post-link check looks at the generated code. All eight stay in the binary,
// used or not, so that tests can enter each one by its symbol.
#include "runtime/runtime.h"

extern "C" {

[[gnu::used, gnu::retain]] void *memcpy(void *dst, const void *src, usize n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  for (usize i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

[[gnu::used, gnu::retain]] void *memset(void *dst, int value, usize n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 byte = static_cast<u8>(value);
  for (usize i = 0; i < n; ++i) d[i] = byte;
  return dst;
}

[[gnu::used, gnu::retain]] int memcmp(const void *a, const void *b, usize n) {
  const u8 *x = static_cast<const u8 *>(a);
  const u8 *y = static_cast<const u8 *>(b);
  for (usize i = 0; i < n; ++i) {
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  }
  return 0;
}

// Callers may pass a null text and mean the empty one.
[[gnu::used, gnu::retain]] usize strlen(const char *s) {
  if (s == nullptr) return 0;
  usize n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Never reads the byte at index limit: the caller may own only limit bytes.
[[gnu::used, gnu::retain]] usize strnlen(const char *s, usize limit) {
  if (s == nullptr) return 0;
  usize n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

// Equal non-NUL bytes so far imply the second text has not ended either, so
// testing the first for NUL is enough to stop at either end.
[[gnu::used, gnu::retain]] int strcmp(const char *a, const char *b) {
  const u8 *x = reinterpret_cast<const u8 *>(a);
  const u8 *y = reinterpret_cast<const u8 *>(b);
  usize i = 0;
  while (x[i] != 0 && x[i] == y[i]) ++i;
  return static_cast<int>(x[i]) - static_cast<int>(y[i]);
}

[[gnu::used, gnu::retain]] int strncmp(const char *a, const char *b, usize limit) {
  const u8 *x = reinterpret_cast<const u8 *>(a);
  const u8 *y = reinterpret_cast<const u8 *>(b);
  for (usize i = 0; i < limit; ++i) {
    if (x[i] == 0 || x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  }
  return 0;
}

[[gnu::used, gnu::retain]] char *strcpy(char *dst, const char *src) {
  for (usize i = 0;; ++i) {
    const char c = src[i];
    dst[i] = c;
    if (c == '\0') break;
  }
  return dst;
}

}  // extern "C"
