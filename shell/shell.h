// What the shell's sources share: the console writers, streq, and the
// command handlers that the dispatch table of sh.cc calls. Each handler
// lives in the source of its command group; their helpers stay local.
#pragma once
#include "runtime/runtime.h"

// Console writers: all to descriptor 1, unbuffered, results ignored.
// write_str writes a text with one write of its whole length; a null
// pointer is the empty text. The shell is built freestanding, so the
// compiler does not fold strlen of a literal; instead, where the text is a
// whole literal (its bytes constant and its object known after inlining),
// the length is the literal's size less its NUL, fixed at compile time.
// Any other text (a buffer the kernel filled, a pointer passed in) is
// measured by strlen at run time. Either way it is the same single write.
[[gnu::always_inline]] inline void write_str(const char *s) {
  constexpr usize unknown = ~usize{0};
  const usize size = __builtin_object_size(s, 0);
  if (__builtin_constant_p(*s) && size != unknown && size != 0)
    write(1, s, size - 1);
  else
    write(1, s, strlen(s));
}
void write_char(char c);
void write_long(i64 v);
void write_ulong(u64 v);
void write_u64(u64 v);
void write_status(const char *msg, i64 v);

int streq(const char *a, const char *b);

// files.cc: directory listing, file viewing, system commands.
void cmd_ls(int argc, char **argv);
void cmd_cat(const char *path);
void cmd_less(const char *path);
void cmd_uname();
void cmd_cd(const char *path);
void cmd_clear();
void cmd_mkdir(const char *path);
void cmd_shutdown();

// det.cc: det pipeline statistics, control and the latency benchmark.
void cmd_detstat();
void cmd_detreset();
void cmd_detmode(const char *word);
void cmd_detburst();
void cmd_detbench(int argc, char **argv);

// probes.cc: contract probes.
void cmd_abimem();
void cmd_abiiso();
