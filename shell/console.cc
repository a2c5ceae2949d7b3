// Console writers. Everything goes to descriptor 1 at once, unbuffered: one
// write per text and one per character or digit, so the console sees the
// bytes in call order. Write results are ignored; a refused write is lost.
#include "shell/shell.h"

// The kernel model's tests enter write_str at its symbol, so one copy of it
// is kept out of line; there the text is unknown, and strlen measures it.
[[gnu::used, gnu::retain]] static void (*const write_str_entry)(const char *) = write_str;

void write_char(char c) {
  const char byte = c;
  write(1, &byte, 1);
}

// A 64-bit value has at most 20 decimal digits; the 32-digit bound never
// cuts one short.
static void write_digits(u64 v) {
  if (v == 0) {
    write_char('0');
    return;
  }
  char digits[32];
  int n = 0;
  while (v != 0 && n < 32) {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (n > 0) write_char(digits[--n]);
}

// The magnitude is negated as unsigned, so the most negative value prints
// its 19 digits rather than overflowing.
void write_long(i64 v) {
  u64 magnitude = static_cast<u64>(v);
  if (v < 0) {
    write_char('-');
    magnitude = 0 - magnitude;
  }
  write_digits(magnitude);
}

void write_ulong(u64 v) { write_digits(v); }

void write_u64(u64 v) { write_digits(v); }

void write_status(const char *msg, i64 v) {
  write_str(msg);
  write_str(": ");
  write_long(v);
  write_str("\n");
}
