// The guest process as the debugger's `info proc` and `info auxv` see it:
// the few facts and the text of the virtual files the stub serves through
// the protocol's host I/O (sim/debug/host_io.h). Everything here is the
// model's own view of its guest; nothing names or reads a host file.
#pragma once
#include <cstdint>
#include <string>

namespace vexo {
class Machine;
}

namespace vexo::debug {

class ProcessView {
 public:
  virtual ~ProcessView() = default;
  // The guest's process id, above 0: the pid of the protocol's "pPID.TID".
  virtual uint64_t pid() const = 0;
  // The program's name as the guest was given it (its argv[0]).
  virtual std::string exec_file() const = 0;
  // /proc/PID/maps: one line per run of pages with the same protection and
  // the same owner, in the kernel's format.
  virtual std::string maps() const = 0;
  // /proc/PID/cmdline: the argument vector, each word NUL-terminated.
  virtual std::string cmdline() const = 0;
  // The guest's working directory (/proc/PID/cwd's target).
  virtual std::string cwd() const = 0;
  // The initial auxiliary vector's bytes (pairs of 64-bit words); empty
  // when the process was started without one.
  virtual std::string auxv() const = 0;
  // Equal values, equal maps text (the other files never change).
  virtual uint64_t generation() const = 0;
};

// The view of a Machine's guest: its mappings from the guest memory's page
// protections, named by what the machine laid out there (the program's
// segment, the stack, the break's range; pages elsewhere are anonymous).
class MachineProcessView final : public ProcessView {
 public:
  explicit MachineProcessView(Machine& m) : m_(m) {}
  uint64_t pid() const override;
  std::string exec_file() const override;
  std::string maps() const override;
  std::string cmdline() const override;
  std::string cwd() const override;
  // The model lays out argc, argv and an empty environment, and no
  // auxiliary vector (sim/kernel/process.cc): empty.
  std::string auxv() const override { return {}; }
  uint64_t generation() const override;

 private:
  Machine& m_;
};

}  // namespace vexo::debug
