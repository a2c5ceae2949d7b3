// What the shell's sources share: the console writers, streq, and the
// command handlers that the dispatch table of sh.cc calls. Each handler
// lives in the source of its command group; their helpers stay local.
#pragma once
#include "runtime/runtime.h"

// Console writers: all to descriptor 1, unbuffered, results ignored.
// write_str writes a text with one write of its whole length, measured by
// strlen; a null pointer is the empty text.
void write_str(const char *s);
// At a call site whose text the compiler knows (every literal), the length
// is taken at compile time instead of by a byte loop at run time: the same
// single write. (write_str) in parentheses names the function itself.
#define write_str(s) \
  (__builtin_constant_p(__builtin_strlen(s)) ? (void)write(1, (s), __builtin_strlen(s)) : (write_str)(s))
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
