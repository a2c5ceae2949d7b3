// File and system commands: ls, cat, less, uname, cd, clear, mkdir,
// shutdown. Every buffer and kernel record lives on the stack of the
// function that hands it to the kernel; nothing survives a command.
#include "shell/shell.h"

// One getdents64 batch; the kernel stores only whole records in it.
static constexpr u64 ls_batch_bytes = 1024;
// Room for a child path of a long listing, its NUL included.
static constexpr u64 ls_path_bytes = 256;

// The flags of one ls, each 0 or 1; cleared at the start of every ls.
struct ls_options {
  int all;
  int almost_all;
  int long_format;
  int human;
};

static int is_dot_or_dotdot(const char *name) {
  if (!name || name[0] != '.') return 0;
  if (name[1] == '\0') return 1;
  return name[1] == '.' && name[2] == '\0';
}

// Flags count only before the first operand and before "--"; a lone "-"
// is an operand, as in every Unix ls.
static int ls_parse_options(int argc, char **argv, ls_options *opts, int *first_operand) {
  if (!opts || !first_operand) return -1;
  opts->all = 0;
  opts->almost_all = 0;
  opts->long_format = 0;
  opts->human = 0;
  int i = 1;
  while (i < argc) {
    const char *word = argv[i];
    if (word[0] != '-' || word[1] == '\0') break;
    if (word[1] == '-' && word[2] == '\0') {
      i++;
      break;
    }
    for (const char *p = word + 1; *p != '\0'; p++) {
      switch (*p) {
        case 'a':
          opts->all = 1;
          break;
        case 'A':
          opts->almost_all = 1;
          break;
        case 'l':
          opts->long_format = 1;
          break;
        case 'h':
          opts->human = 1;
          break;
        default:
          write_str("ls: unsupported flag -");
          write_char(*p);
          write_str("\n");
          return -1;
      }
    }
    i++;
  }
  *first_operand = i;
  return 0;
}

// -a shows everything; -A hides only "." and ".."; by default every name
// that begins with "." is hidden.
static int ls_should_print_name(const char *name, const ls_options *opts) {
  if (!name || !opts) return 0;
  if (opts->all) return 1;
  if (name[0] != '.') return 1;
  if (opts->almost_all && !is_dot_or_dotdot(name)) return 1;
  return 0;
}

// Joins directory and name with one "/". The bound always counts a
// separator and the NUL, even when the directory already ends in "/", so
// a path that just fits without the separator is still refused.
static int ls_build_child_path(const char *dir, const char *name, char *out, u64 capacity) {
  if (!dir || !name || !out || capacity <= 1) return -1;
  u64 dir_len = strnlen(dir, capacity);
  u64 name_len = strnlen(name, capacity);
  if (dir_len == 0 || name_len == 0 || dir_len >= capacity || name_len >= capacity) return -1;
  if (dir_len == 1 && dir[0] == '/') {
    if (name_len + 2 > capacity) return -1;
    out[0] = '/';
    memcpy(out + 1, name, name_len);
    out[1 + name_len] = '\0';
    return 0;
  }
  if (dir_len + name_len + 2 > capacity) return -1;
  memcpy(out, dir, dir_len);
  u64 at = dir_len;
  if (dir[dir_len - 1] != '/') out[at++] = '/';
  memcpy(out + at, name, name_len);
  out[at + name_len] = '\0';
  return 0;
}

// Only directories and the two device types get a letter; sockets, pipes
// and links look like plain files.
static char ls_mode_type_char(u32 mode) {
  switch (mode & mode_type_mask) {
    case mode_type_dir:
      return 'd';
    case mode_type_char:
      return 'c';
    case mode_type_block:
      return 'b';
    default:
      return '-';
  }
}

static void ls_write_perm_bit(u32 mode, u32 mask, char letter) { write_char((mode & mask) ? letter : '-'); }

// Ten characters: type, then rwx for owner, group and others. The
// set-id and sticky bits are not shown.
static void ls_write_mode(u32 mode) {
  write_char(ls_mode_type_char(mode));
  ls_write_perm_bit(mode, 0400, 'r');
  ls_write_perm_bit(mode, 0200, 'w');
  ls_write_perm_bit(mode, 0100, 'x');
  ls_write_perm_bit(mode, 040, 'r');
  ls_write_perm_bit(mode, 020, 'w');
  ls_write_perm_bit(mode, 010, 'x');
  ls_write_perm_bit(mode, 04, 'r');
  ls_write_perm_bit(mode, 02, 'w');
  ls_write_perm_bit(mode, 01, 'x');
}

// Human sizes truncate at each 1024 step and stop at P, the last letter,
// so that the index never runs past the table.
static void ls_write_size(u64 size, int human) {
  static constexpr char suffixes[] = "BKMGTP";
  if (!human) {
    write_ulong(size);
    return;
  }
  int unit = 0;
  while (size >= 1024 && unit < 5) {
    size >>= 10;
    unit++;
  }
  write_ulong(size);
  write_char(suffixes[unit]);
}

static void ls_write_long_line(const char *name, const stat_record *st, const ls_options *opts) {
  ls_write_mode(st->mode);
  write_char(' ');
  write_ulong(st->uid);
  write_char(' ');
  write_ulong(st->gid);
  write_char(' ');
  ls_write_size(st->size < 0 ? 0 : static_cast<u64>(st->size), opts->human);
  write_char(' ');
  write_str(name);
  write_str("\n");
}

static int ls_list_file(const char *path, const char *name, const ls_options *opts) {
  stat_record st;
  int r = static_cast<int>(newfstatat(at_fdcwd, path, &st, 0));
  if (r < 0) {
    write_status("ls stat failed", r);
    return r;
  }
  if (!opts->long_format) {
    write_str(name);
    write_str("\n");
  } else {
    ls_write_long_line(name, &st, opts);
  }
  return 0;
}

// Entries are written in the kernel's order as each batch arrives; the
// directory is closed on every path once it is open.
static int ls_list_directory(const char *path, const ls_options *opts) {
  int fd = static_cast<int>(openat(at_fdcwd, path, 0, 0));
  if (fd < 0) {
    write_status("ls open failed", fd);
    return fd;
  }
  alignas(8) u8 batch[ls_batch_bytes];
  for (;;) {
    int n = static_cast<int>(getdents64(fd, batch, ls_batch_bytes));
    if (n < 0) {
      write_status("ls read failed", n);
      close(fd);
      return n;
    }
    if (n == 0) {
      close(fd);
      return 0;
    }
    int offset = 0;
    while (offset < n) {
      const dirent_record *entry = reinterpret_cast<const dirent_record *>(batch + offset);
      u16 length = entry->record_length;
      // A zero length would never advance; give up on this batch.
      if (length == 0) break;
      if (ls_should_print_name(entry->name, opts)) {
        if (!opts->long_format) {
          write_str(entry->name);
          write_str("\n");
        } else {
          char child[ls_path_bytes];
          if (ls_build_child_path(path, entry->name, child, ls_path_bytes) != 0)
            write_status("ls path too long", -1);
          else
            ls_list_file(child, entry->name, opts);
        }
      }
      offset += length;
    }
  }
}

// With several operands each directory gets a header and each operand
// but the last word of the line an empty line after it; an operand whose
// status fails gets neither.
void cmd_ls(int argc, char **argv) {
  ls_options opts;
  int first = 0;
  if (ls_parse_options(argc, argv, &opts, &first) != 0) return;
  if (first >= argc) {
    stat_record st;
    int r = static_cast<int>(newfstatat(at_fdcwd, ".", &st, 0));
    if (r < 0) {
      write_status("ls stat failed", r);
      return;
    }
    if ((st.mode & mode_type_mask) == mode_type_dir)
      ls_list_directory(".", &opts);
    else
      ls_list_file(".", ".", &opts);
    return;
  }
  int operand_count = argc - first;
  for (int i = first; i < argc; i++) {
    const char *operand = argv[i];
    stat_record st;
    int r = static_cast<int>(newfstatat(at_fdcwd, operand, &st, 0));
    if (r < 0) {
      write_status("ls stat failed", r);
      continue;
    }
    if ((st.mode & mode_type_mask) == mode_type_dir) {
      if (operand_count >= 2) {
        write_str(operand);
        write_str(":\n");
      }
      ls_list_directory(operand, &opts);
    } else {
      ls_list_file(operand, operand, &opts);
    }
    if (operand_count >= 2 && i != argc - 1) write_str("\n");
  }
}

// The opening that cat and less share: the usage line when the operand is
// missing, else the open and, when it fails, the status line. The open
// descriptor, or -1 once the failure is said.
static int open_operand(const char *path, const char *usage, const char *open_failed) {
  if (!path || path[0] == '\0') {
    write_str(usage);
    return -1;
  }
  int fd = static_cast<int>(openat(at_fdcwd, path, 0, 0));
  if (fd < 0) {
    write_status(open_failed, fd);
    return -1;
  }
  return fd;
}

// The next piece of an open file for cat and less: its length, or 0 once
// the file has ended or its read failed (the status line said), with the
// descriptor closed.
static i64 read_chunk(int fd, u8 *buf, u64 size, const char *read_failed) {
  i64 n = read(fd, buf, size);
  if (n < 0) write_status(read_failed, n);
  if (n <= 0) {
    close(fd);
    return 0;
  }
  return n;
}

// Only these two exact spellings select the dump: the random devices
// never end, so cat shows a bounded hex sample instead of raw bytes.
void cmd_cat(const char *path) {
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr u64 dump_limit = 512;
  int random = path && (streq(path, "/dev/random") || streq(path, "/dev/urandom"));
  int fd = open_operand(path, "cat: usage: cat <path>\n", "cat open failed");
  if (fd < 0) return;
  u8 buf[256];
  u64 dumped = 0;
  for (;;) {
    i64 n = read_chunk(fd, buf, sizeof buf, "cat read failed");
    if (n == 0) return;
    if (!random) {
      write(1, buf, static_cast<u64>(n));
      continue;
    }
    for (i64 i = 0; i < n; i++) {
      u8 byte = buf[i];
      char pair[2];
      pair[0] = hex[byte >> 4];
      pair[1] = hex[byte & 0xF];
      write(1, pair, 2);
      write_str(dumped % 16 == 15 ? "\n" : " ");
      dumped++;
      if (dumped == dump_limit) {
        write_str("\ncat: truncated random stream at 512 bytes\n");
        close(fd);
        return;
      }
    }
  }
}

// Any answer but one starting with q or Q goes on, including end of
// input, so a console that never blocks just pages through the file.
static int less_wait_next_page() {
  write_str("--More-- (Enter/q) ");
  char answer[8];
  i64 n = read(0, answer, 7);
  write_str("\r                    \r");
  if (n <= 0) return 1;
  if (answer[0] == 'q' || answer[0] == 'Q') return 0;
  return 1;
}

// Pages are counted in line feeds only; the prompt comes right after the
// 20th of a page, before any later byte of the file.
void cmd_less(const char *path) {
  static constexpr int page_lines = 20;
  int fd = open_operand(path, "less: usage: less <path>\n", "less open failed");
  if (fd < 0) return;
  u8 buf[256];
  int budget = page_lines;
  for (;;) {
    i64 n = read_chunk(fd, buf, sizeof buf, "less read failed");
    if (n == 0) return;
    for (i64 i = 0; i < n; i++) {
      write_char(static_cast<char>(buf[i]));
      if (buf[i] != '\n') continue;
      budget--;
      if (budget == 0) {
        if (less_wait_next_page() == 1) {
          budget = page_lines;
        } else {
          close(fd);
          return;
        }
      }
    }
  }
}

// Only the system name is shown; the kernel NUL-terminates it within
// its 65 bytes.
void cmd_uname() {
  uname_record rec;
  int r = static_cast<int>(uname(&rec));
  if (r < 0) {
    write_str("uname failed\n");
    return;
  }
  write(1, rec.sysname, strlen(rec.sysname));
  write_str("\n");
}

void cmd_cd(const char *path) {
  if (!path || path[0] == '\0') path = "/";
  int r = static_cast<int>(chdir(path));
  if (r < 0) write_status("cd failed", r);
}

// The console clears the screen on a form feed; no escape sequence.
void cmd_clear() { write_char(12); }

void cmd_mkdir(const char *path) {
  if (!path || path[0] == '\0') {
    write_str("mkdir: usage: mkdir <path>\n");
    return;
  }
  int r = static_cast<int>(mkdir(path, 0755));
  if (r < 0) write_status("mkdir failed", r);
}

// The power-off request. On success the call does not return, so any
// return is a failure.
void cmd_shutdown() {
  reboot(reboot_magic1, reboot_magic2, reboot_cmd_power_off, nullptr);
  write_str("shutdown failed\n");
}
