// The shell's command loop: start-up markers, prompt, line input, word
// splitting and dispatch by the first word. Everything lives in main's
// frame and is reused for every line; nothing is carried between commands.
#include "shell/shell.h"

static constexpr u64 line_capacity = 128;  // 127 input bytes and the NUL
static constexpr u64 line_max = line_capacity - 1;
static constexpr int max_words = 16;
static constexpr u64 cwd_capacity = 128;

int streq(const char *a, const char *b) { return strcmp(a, b) == 0 ? 1 : 0; }

static void shell_prompt() { write_str("# "); }

static void cmd_help() {
  write_str(
      "commands: uname ls cd clear mkdir cat less shutdown pwd detstat detreset detmode "
      "detburst detbench abimem abiiso help\n");
  write_str("ls flags: -a -A -l -h\n");
}

// Cuts the line at its first carriage return or line feed; anything after
// it in the same read is dropped. Blanks and other control bytes stay.
static void trim_line(char *line) {
  const usize n = strnlen(line, line_max);
  for (usize i = 0; i < n; ++i) {
    if (line[i] == '\r' || line[i] == '\n') {
      line[i] = '\0';
      return;
    }
  }
}

static int is_separator(char c) { return c == ' ' || c == '\t'; }

// Splits in place at spaces and tabs; each word is NUL-terminated inside
// the line and never empty. Words after the max-th are not looked at.
static int parse_args(char *line, char **words, int max) {
  char *p = line;
  int count = 0;
  while (*p != '\0' && count < max) {
    while (is_separator(*p)) ++p;
    if (*p == '\0') break;
    words[count++] = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    if (*p == '\0') break;
    *p++ = '\0';
  }
  return count;
}

// How a command's handler takes what the line gives it.
enum class takes {
  nothing,        // no arguments
  word1,          // word 1, or null when the line has only the command word
  word1_or_root,  // word 1, or "/" (cd)
  all_words,      // the word count and the word vector
  pwd,            // no handler: the steps run in the loop
};

struct dispatch_row {
  const char *word;
  takes how;
  void (*no_args)();
  void (*one_word)(const char *);
  void (*all_words)(int, char **);
};

static constexpr dispatch_row row(const char *word, void (*handler)()) {
  return {word, takes::nothing, handler, nullptr, nullptr};
}
static constexpr dispatch_row row(const char *word, takes how, void (*handler)(const char *)) {
  return {word, how, nullptr, handler, nullptr};
}
static constexpr dispatch_row row(const char *word, void (*handler)(int, char **)) {
  return {word, takes::all_words, nullptr, nullptr, handler};
}

// Walked in order: the first row whose word equals word 0 runs.
static constexpr dispatch_row dispatch_table[] = {
    row("uname", cmd_uname),
    row("ls", cmd_ls),
    {"pwd", takes::pwd, nullptr, nullptr, nullptr},
    row("cd", takes::word1_or_root, cmd_cd),
    row("clear", cmd_clear),
    row("mkdir", takes::word1, cmd_mkdir),
    row("cat", takes::word1, cmd_cat),
    row("less", takes::word1, cmd_less),
    row("shutdown", cmd_shutdown),
    row("poweroff", cmd_shutdown),
    row("detstat", cmd_detstat),
    row("detreset", cmd_detreset),
    row("detmode", takes::word1, cmd_detmode),
    row("detburst", cmd_detburst),
    row("detbench", cmd_detbench),
    row("abimem", cmd_abimem),
    row("abiiso", cmd_abiiso),
    row("help", cmd_help),
};
static_assert(sizeof(dispatch_table) / sizeof(dispatch_table[0]) == 18);

// Freestanding, main is an ordinary function to the compiler: C linkage
// keeps its name plain for _start.
extern "C" int main(int, char **, char **) {
  char line[line_capacity];
  char *words[max_words];
  char cwd[cwd_capacity];

  write_str("SHELL_SPAWN_OK\n");
  write_str("VEXO_ABI_SHELL_OK\n");
  shell_prompt();

  for (;;) {
    // The console delivers nothing as 0 or a failure; waiting for a line is
    // reading again, with no new prompt.
    i64 n = read(0, line, line_max);
    if (n <= 0) continue;
    // A kernel that claims more bytes than were asked for must not move the
    // terminating NUL out of the buffer.
    if (static_cast<u64>(n) > line_max) n = static_cast<i64>(line_max);
    line[n] = '\0';
    trim_line(line);
    const int argc = parse_args(line, words, max_words);
    if (argc == 0) {
      shell_prompt();
      continue;
    }

    const dispatch_row *match = nullptr;
    for (const dispatch_row &r : dispatch_table) {
      if (streq(words[0], r.word)) {
        match = &r;
        break;
      }
    }
    if (match == nullptr) {
      write_str("unknown command\n");
      shell_prompt();
      continue;
    }

    switch (match->how) {
      case takes::nothing:
        match->no_args();
        break;
      case takes::word1:
        match->one_word(argc >= 2 ? words[1] : nullptr);
        break;
      case takes::word1_or_root:
        match->one_word(argc >= 2 ? words[1] : "/");
        break;
      case takes::all_words:
        match->all_words(argc, words);
        break;
      case takes::pwd: {
        const i64 r = getcwd(cwd, cwd_capacity);
        if (r < 1) {
          write_status("pwd failed", r);
        } else {
          write_str(cwd);
          write_str("\n");
        }
        break;
      }
    }
    shell_prompt();
  }
}
