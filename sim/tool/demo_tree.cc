// The built-in file tree that vexo-sim serves when no --root is given: a
// few directories and short texts about the shell, laid out afresh in a
// temporary directory for each run and removed at exit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/tool/demo_tree.h"

namespace vexo {

namespace {

// The paths named here must exist in the tree that make_demo_tree lays out, so a change to either
// needs the other checked.
const char kMotd[] =
    "Welcome to the VEXO shell.\n"
    "\n"
    "Commands to try:\n"
    "  help            list every command\n"
    "  uname           the system's name\n"
    "  ls -l /         the top of the file tree\n"
    "  cd /home/guest  then pwd and ls\n"
    "  cat /etc/motd   this text again\n"
    "  less /usr/share/doc/README\n"
    "  cat /dev/urandom\n"
    "  mkdir /tmp/new  the one change the tree takes\n"
    "  detstat         the det pipeline's counters\n"
    "  shutdown        power off\n";

// Describes the two links that make_demo_tree creates; their targets must stay in step with this
// text.
const char kNotes[] =
    "Notes\n"
    "-----\n"
    "The tree is read-only except for mkdir.\n"
    "readme here is a link to /usr/share/doc/README.\n"
    "/etc/issue is a link to motd beside it.\n";

// Joins the lines below into one text, adding a line feed after each, the last included, so the
// entries carry none themselves.
std::string readme() {
  static const char* const kLines[] = {
      "VEXO shell",
      "==========",
      "",
      "The VEXO shell is the console program of the VEXO kernel on 64-bit Arm.",
      "It links no library: its string routines and system-call stubs are its own.",
      "It reads one line at a time, splits it into words and runs the command",
      "that the first word names.",
      "",
      "File commands",
      "-------------",
      "ls [-a] [-A] [-l] [-h] [path...]   list directories and files",
      "cd [path]                           change directory (alone: /)",
      "pwd                                 print the current directory",
      "mkdir path                          create a directory",
      "cat path                            copy a file to the console",
      "less path                           show a file 20 lines at a time",
      "",
      "At the --More-- prompt, Enter or any other key shows the next page;",
      "q quits.",
      "",
      "System commands",
      "---------------",
      "uname                               the system's name",
      "clear                               clear the screen",
      "shutdown, poweroff                  power the machine off",
      "help                                the list of commands",
      "",
      "Deterministic-mode tools",
      "------------------------",
      "detstat                             the det pipeline's counters",
      "detreset                            reset the pipeline",
      "detmode                             baseline or deterministic mode",
      "detburst                            inject a burst of events",
      "detbench                            measure the pipeline's latency",
      "",
      "Contract probes",
      "---------------",
      "abimem                              prefault-and-pin memory contract",
      "abiiso                              isolated-CPU contract",
      "",
      "Random devices",
      "--------------",
      "cat /dev/random and cat /dev/urandom print the first 512 bytes",
      "of the device as hexadecimal, 16 bytes a line.",
      "",
      "Limits",
      "------",
      "A command line holds at most 127 bytes and 16 words.",
      "There are no pipes, no redirection and no scripts.",
      "",
      "The file tree",
      "-------------",
      "/etc          the welcome text",
      "/home/guest   notes, and a link to this file",
      "/usr/share    documentation",
      "/tmp          an empty directory to make directories in",
      "/dev          the random devices",
      "",
      "This is the last line of the README.",
  };
  std::string out;
  for (const char* l : kLines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

// Returns the host path of the new tree, which the caller must later hand to remove_tree. On
// failure it returns an empty string and sets `error`; on success `error` is left as it was, so
// the returned path is what tells the two apart.
std::string make_demo_tree(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made at the host's top.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexo-tree-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable copy ending in NUL.
  // templ keeps the pattern for the error message.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    error = "cannot make the demo tree under " + templ + ": " + std::strerror(errno);
    return {};
  }
  const std::string root = buf.data();
  // mkdtemp makes the directory private; the guest's "/" reads as a
  // root directory usually does.
  ::chmod(root.c_str(), 0755);
  namespace fs = std::filesystem;
  // Shared by the three helpers below, each of which does nothing once it is set. The first
  // failure therefore stays for the check at the end; without the guards a later successful
  // filesystem call would clear it.
  std::error_code ec;
  auto dir = [&](const char* rel) {
    // Joined as strings: `rel` begins with a slash, and the path operator / would drop the root
    // and name the host's own directory. Missing parents are made too, so "/home/guest" needs no
    // earlier "/home".
    if (!ec) fs::create_directories(root + rel, ec);
  };
  auto file = [&](const char* rel, const std::string& text) {
    if (ec) return;
    std::ofstream f(root + rel, std::ios::binary);
    f << text;
    f.close();
    // Tested after close, because buffered text may fail to reach the disk only then. A failed
    // open shows here as well, since the stream stays in its failed state.
    if (!f) ec = std::make_error_code(std::errc::io_error);
  };
  auto link = [&](const char* target, const char* rel) {
    if (!ec) fs::create_symlink(target, root + rel, ec);
  };
  dir("/etc");
  dir("/home/guest");
  dir("/usr/share/doc");
  dir("/tmp");
  dir("/dev");
  // The directories come first, because neither opening a file nor making a link creates a missing
  // parent.
  file("/etc/motd", kMotd);
  file("/home/guest/notes.txt", kNotes);
  file("/usr/share/doc/README", readme());
  // Placeholders, so that ls /dev shows the devices the model provides.
  file("/dev/random", "");
  file("/dev/urandom", "");
  // An absolute target: it resolves from the tree's top, not the host's.
  link("/usr/share/doc/README", "/home/guest/readme");
  // A relative target is taken from the link's own directory, so this one leads to /etc/motd.
  link("motd", "/etc/issue");
  // A half-built tree is removed before returning, since the caller gets no path by which to
  // remove it.
  if (ec) {
    error = "cannot make the demo tree in " + root + ": " + ec.message();
    remove_tree(root);
    return {};
  }
  return root;
}

// True when nothing is left at `path`, which includes a path that did not exist to begin with.
bool remove_tree(const std::string& path) {
  // The empty string is what make_demo_tree returns on failure; it names no tree and is reported
  // as not removed.
  if (path.empty()) return false;
  std::error_code ec;
  // remove_all removes links themselves and never descends through them.
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace vexo
