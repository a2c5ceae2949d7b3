# VEXO shell and kernel model: the front door. CMake describes the build
# (the shell's cross build included); this file names the everyday targets.
# `make help` lists them.

BUILD := build
HOST  := $(BUILD)/host
INST  := $(BUILD)/inst
NPROC := $(shell nproc 2>/dev/null || echo 2)
JOBS  ?= $(NPROC)
# Warnings are errors in every target under both compilers: the model, the
# tool, the suites, the fuzz targets, the benchmarks and the shell's cross
# build (OFF keeps them warnings, per tree: VEXO_WERROR for clang's,
# VEXO_WERROR_GCC for g++'s, which also cross-builds the shell).
VEXO_WERROR     ?= ON
VEXO_WERROR_GCC ?= ON

PACKAGES := python3 pkg-config clang lld llvm cmake make ninja-build g++ libdynarmic-dev libunicorn-dev libboost-dev libgtest-dev \
  libcli11-dev libclang-rt-14-dev clang-format gdb-multiarch lldb-14 lcov python3-matplotlib qemu-user

SHELL := /bin/bash
.PHONY: all help deps shell sim run test lint format test-host test-asan fuzz-build fuzz-smoke fuzz bench soak stage-front-doors \
  clean
# A build in one tree (tools/build.sh): its output on standard error, a
# progress line there when it is a terminal, nothing when it is up to date.
ninja = tools/build.sh $(1) $(JOBS) $(2)
# Runs the stages $(2) in turn (tools/stages.sh: stages joined by + run at
# once); the first failure ends the run, the last line is the verdict.
stages = MAKE='$(MAKE)' BUILD='$(BUILD)' tools/stages.sh $(1) $(2)

all: $(HOST)/build.ninja
	@$(call ninja,$(HOST))

help:
	@echo 'Targets (each is run, in a short form where it is long, by make test):'
	@echo '  make                 the shell (build/sh.elf), the model (build/vexo-sim), the suites, the fuzz targets'
	@echo '  make shell           the shell alone: build/sh.elf and build/sh.debug.elf (its line table)'
	@echo '  make sim             the model alone: build/vexo-sim'
	@echo '  make run             the shell in the model on a fresh demo tree; standard output is the console'
	@echo '  make test            every check, one verdict line last: the builds, the suites, the suites under'
	@echo '                       ASan and UBSan, the fuzz smoke runs, the format check, the marker reader'"'"'s'
	@echo '                       tests and the front doors (each target here, short; tools/front_doors.sh)'
	@echo '  make lint            clang-format on the tracked sources, and the clang -Werror build'
	@echo '  make format          clang-format on the tracked sources alone (a check: it changes nothing)'
	@echo '  make test-host       the suites of the plain build (build/host, g++)'
	@echo '  make test-asan       the suites under AddressSanitizer and UBSan (build/inst, clang)'
	@echo '  make test-markers    the marker reader'"'"'s tests'
	@echo '  make fuzz-build      the instrumented tree alone: the fuzz targets, the clang -Werror build'
	@echo '  make fuzz-smoke      each fuzz target for a short fixed run on its seeds'
	@echo '  make smoke-<target>  one fuzz target'"'"'s smoke run, e.g. make smoke-console'
	@echo '  make fuzz            every fuzz target for a long run, in turn, one progress line each;'
	@echo '                       Ctrl-C stops it, keeping corpora and logs (build/inst/corpus, logs)'
	@echo '  make long-<target>   one fuzz target'"'"'s long run, e.g. make long-diff'
	@echo '  make soak            a million command lines through one run of the model'
	@echo '  make bench           the performance figures, build/bench.json (bench/README.md)'
	@echo '  make report          a standard session per seed read by the marker reader: build/report/'
	@echo '  make coverage        the shell'"'"'s lines, functions and branches the suites reach, with counts:'
	@echo '                       build/coverage/index.html'
	@echo '  make coverage-fuzz   the same for the fuzz corpora: build/coverage/fuzz/index.html'
	@echo '  make debug           the shell in the model, waiting for GDB at GDB_AT'
	@echo '  make gdb             gdb-multiarch on build/sh.debug.elf, attached to make debug (second terminal)'
	@echo '  make deps            installs the Debian packages every target needs (as root)'
	@echo '  make clean           removes build/'
	@echo '  make help            this list'
	@echo 'Variables (make TARGET VAR=value):'
	@echo '  JOBS=N               parallelism of builds, suites and smoke runs (default: all cores)'
	@echo '  FORCE=1              make test runs every check, even on inputs that passed before'
	@echo '  ARGS=...             make run: options for vexo-sim, e.g. ARGS="--seed 7 --trace t.jsonl"'
	@echo '  VEXO_WERROR=OFF      clang'"'"'s tree (build/inst): warnings stay warnings (default ON)'
	@echo '  VEXO_WERROR_GCC=OFF  g++'"'"'s tree (build/host): the same (default ON); both are read when a tree is first configured'
	@echo '  SMOKE_LIMIT=S        seconds a fuzz smoke run may take before it fails as hung (default 600)'
	@echo '  INPUT_LIMIT=S        seconds one fuzz input may take (libFuzzer -timeout; default 60)'
	@echo '  FUZZ_JOBS=N          make fuzz: workers per target (default JOBS)'
	@echo '  FUZZ_RUNS_<target>=N make fuzz: inputs of a target'"'"'s long run, all workers together'
	@echo '  SMOKE_RUNS_<target>=N  inputs of a target'"'"'s smoke run'
	@echo '  FUZZ_TMPDIR=DIR      where the fuzz targets make their host trees (default /dev/shm, else /tmp)'
	@echo '  FUZZ_ASAN_OPTIONS=.. ASAN_OPTIONS of the fuzz runs (default quarantine_size_mb=16)'
	@echo '  ASAN_OPTIONS=...     ASAN_OPTIONS of the suites under ASan'
	@echo '  SOAK_LINES=N         make soak: command lines in all (default 1000000)'
	@echo '  BENCH_ARGS=...       make bench: options for vexo-bench (bench/README.md)'
	@echo '  REPORT_SEEDS="1 2"   make report: the seeds, one session each (default 1 2 3 4 5)'
	@echo '  REPORT_FLAGS=...     make report: options for the reader, e.g. "--max-p99 det=300"'
	@echo '  VEXO_PYTHON=PATH     the python3 of make report and make test-markers (default /usr/bin/python3)'
	@echo '  GDB_AT=unix:PATH|PORT  where make debug listens and make gdb connects (default unix:build/gdb/gdb.sock,'
	@echo '                       a 0600 socket in a 0700 folder; a PORT serves only your own user)'
	@echo '  CHROMIUM=PATH        the browser make report checks its page in (default chromium, installed then)'
	@echo 'Environment: VEXO_ENGINE=dynarmic|unicorn|tiered runs the suites on one engine (README.md).'

# Packages are installed here only; every other target asks for the stamp,
# so a build looks at the package list once, not at every step.
DEPS_STAMP := $(BUILD)/.deps
deps:
	@./tools/deps.sh $(PACKAGES)
	@mkdir -p $(BUILD) && touch $(DEPS_STAMP)
$(DEPS_STAMP): Makefile tools/deps.sh
	@./tools/deps.sh $(PACKAGES)
	@mkdir -p $(BUILD) && touch $@

# The two build trees. Ninja re-runs CMake itself when a CMakeLists.txt or
# a globbed folder changes; a tree left by another generator is reset.
# On a terminal, a line says what the seconds of configuring a new tree
# are for.
configuring = if [ -t 2 ]; then echo 'configuring: $(1) (cmake)' >&2; fi
$(HOST)/build.ninja: | $(DEPS_STAMP)
	@rm -rf $(HOST)/CMakeCache.txt $(HOST)/CMakeFiles
	@$(call configuring,$(HOST))
	@cmake -S . -B $(HOST) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_WERROR=$(VEXO_WERROR_GCC) >/dev/null
$(INST)/build.ninja: | $(DEPS_STAMP)
	@rm -rf $(INST)/CMakeCache.txt $(INST)/CMakeFiles
	@$(call configuring,$(INST))
	@cmake -S . -B $(INST) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVEXO_INSTRUMENT=ON -DVEXO_CROSS=OFF -DVEXO_WERROR=$(VEXO_WERROR) >/dev/null

shell: $(HOST)/build.ninja
	@$(call ninja,$(HOST),shell)
sim: $(HOST)/build.ninja
	@$(call ninja,$(HOST),vexo-sim)

# Standard output carries the guest's console bytes alone: the build's
# output, if any, goes to standard error.
run: $(HOST)/build.ninja
	@$(call ninja,$(HOST),shell vexo-sim) >&2
	@exec $(BUILD)/vexo-sim $(ARGS) $(BUILD)/sh.elf

# Every process of the model allocates a few million small blocks at
# start (the engine's decoder tables); a quarantine of 16 MiB of freed
# memory, not 256, keeps that from costing half a second of page faults
# per process.
ASAN_OPTIONS      ?= detect_leaks=1:abort_on_error=1:quarantine_size_mb=16
FUZZ_ASAN_OPTIONS ?= quarantine_size_mb=16

# The instrumented tree (clang) is also the clang -Werror build of the
# model, the suites and the fuzz targets. The front doors (tools/front_doors.sh)
# come last and alone: they run the everyday targets themselves, in short
# forms, on the trees the stages before them built and checked.
TEST_STAGES := build+inst-build host-suites+inst-suites+fuzz-smoke+format+markers front-doors
# A run that passes records the digest of what its checks depend on
# (tools/test_key.sh: every file under the tree but build/ and .git/, the
# packages behind the compilers and libraries, the environment, the
# command line's variables). make test on inputs whose digest is
# recorded, the last 16 kept, builds as ever and does not repeat checks
# that passed on the same inputs; its verdict line says so. FORCE=1 runs
# every stage again. A clean clone, like the CI's, runs everything.
TEST_PASS := $(BUILD)/.test-passes
test: | $(DEPS_STAMP)
	@PACKAGES='$(PACKAGES)' MAKE_OVERRIDES='$(filter-out JOBS=% FORCE=%,$(MAKEOVERRIDES))' \
	  $(call stages,--remember $(TEST_PASS) test,$(TEST_STAGES))
lint: | $(DEPS_STAMP)
	@$(call stages,lint,format inst-build)
test-host: | $(DEPS_STAMP)
	@$(call stages,test-host,build host-suites)
test-asan: shell
	@$(call stages,test-asan,inst-build inst-suites)
fuzz-build: | $(DEPS_STAMP)
	@$(call stages,fuzz-build,inst-build)
fuzz-smoke: shell
	@$(call stages,fuzz-smoke,inst-build fuzz-smoke)
format: | $(DEPS_STAMP)
	@$(call stages,format,format)

stage-build: $(HOST)/build.ninja
	@echo "== the plain build: shell, model, suites, fuzz targets compiled (g++)"
	@$(call ninja,$(HOST))
# Each suite has a time limit (tests/CMakeLists.txt), a guard against a
# hang, never a measure; a suite that reaches it fails with its output
# and runs once more, so that one hang shows in the log without costing
# the whole run.
CTEST := ctest --output-on-failure --repeat after-timeout:2 -j $(JOBS)
stage-host-suites: $(HOST)/build.ninja
	@echo "== the suites (build/host)"
	@cd $(HOST) && $(CTEST)
# The instrumented tree runs the shell that the plain tree builds: the
# targets that run it there build the shell first.
stage-inst-build: $(INST)/build.ninja
	@echo "== the instrumented build: clang -Werror, ASan, UBSan, libFuzzer"
	@$(call ninja,$(INST))
stage-inst-suites: $(INST)/build.ninja
	@echo "== the suites under ASan and UBSan (build/inst)"
	@cd $(INST) && ASAN_OPTIONS=$(ASAN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)
stage-markers: $(HOST)/build.ninja
	@echo "== the marker reader's tests"
	@$(MAKE) -s --no-print-directory test-markers
stage-format: | $(DEPS_STAMP)
	@echo "== clang-format on the tracked sources"
	@git ls-files -z '*.cc' '*.h' | xargs -0 -P $(JOBS) -n 16 clang-format --dry-run -Werror
# Every everyday target by its own name, short (tools/front_doors.sh).
stage-front-doors: | $(DEPS_STAMP)
	@MAKE='$(MAKE)' BUILD='$(BUILD)' tools/front_doors.sh
stage-fuzz-smoke: $(INST)/build.ninja
	@echo "== each fuzz target on its corpus"
	@$(MAKE) -s --no-print-directory -j $(JOBS) $(addprefix smoke-,$(FUZZ_TARGETS))

# libFuzzer targets: every fuzz/NAME_fuzz.cc, built in the instrumented
# tree. See fuzz/README.md.
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cc,%,$(wildcard fuzz/*_fuzz.cc))
FUZZ_JOBS    ?= $(JOBS)
# Per target, where the defaults do not fit: inputs of a long run in all,
# inputs of the smoke run (a short fixed number, from the seeds), and the
# largest input.
FUZZ_RUNS_console ?= 10000000
FUZZ_RUNS_kernel  ?= 10000000
FUZZ_RUNS_gdb     ?= 10000000
FUZZ_RUNS_diff    ?= 10000000
SMOKE_RUNS_console ?= 1000
SMOKE_RUNS_kernel  ?= 200
SMOKE_RUNS_loader  ?= 800
SMOKE_RUNS_calls   ?= 500
SMOKE_RUNS_gdb     ?= 3000
# Each input is thousands of mapping calls, each checked against a reference.
SMOKE_RUNS_memory  ?= 30
# Each input is one short program on both engines.
SMOKE_RUNS_diff    ?= 2000
MAX_LEN_console := 4096
MAX_LEN_kernel  := 8192
MAX_LEN_loader  := 32768
MAX_LEN_calls   := 2048
# Past the stub's 16 KiB packet size, to reach its overlong case.
MAX_LEN_gdb     := 20480
# The registers and 96 instructions of five bytes fit in 1 KiB.
MAX_LEN_diff    := 1024
fuzz_runs  = $(or $(FUZZ_RUNS_$(1)),1000000)
smoke_runs = $(or $(SMOKE_RUNS_$(1)),500)
max_len    = $(or $(MAX_LEN_$(1)),4096)
# The seeds of a target, when it has any.
corpus     = $(wildcard fuzz/corpus/$(1))
# The targets' host trees live in TMPDIR. Every input may make and remove
# directories there, and on a disk mounted with discard each rmdir waits
# for the device, so the trees go to memory where there is a tmpfs.
FUZZ_TMPDIR ?= $(if $(wildcard /dev/shm/.),/dev/shm,/tmp)

# Guards against a hang, never measures: a smoke run takes seconds, one
# input milliseconds.
SMOKE_LIMIT ?= 600
INPUT_LIMIT ?= 60
# New inputs go to $(INST)/smoke/<target>; the seeds in fuzz/corpus stay
# as they are. Crashes land in $(INST)/artifacts/<target>/. The smoke runs
# check the targets' quick host-tree check against the full walk.
smoke-%:
	@rm -rf $(INST)/smoke/$*; mkdir -p $(INST)/smoke/$* $(INST)/artifacts/$*
	@TMPDIR=$(FUZZ_TMPDIR) ASAN_OPTIONS=$(FUZZ_ASAN_OPTIONS) VEXO_FUZZ_TREE_VERIFY=1 timeout $(SMOKE_LIMIT) $(INST)/fuzz_$* \
	  -runs=$(call smoke_runs,$*) -seed=1 -max_len=$(call max_len,$*) -timeout=$(INPUT_LIMIT) -print_final_stats=1 \
	  -artifact_prefix=$(INST)/artifacts/$*/ $(INST)/smoke/$* $(call corpus,$*) \
	  >$(INST)/smoke/$*.log 2>&1 || { grep -E -A3 '=== invariant|ERROR: |^SUMMARY|^Running:|Test unit written|assertion' \
	    $(INST)/smoke/$*.log | head -40; echo "fuzz-smoke: $* FAILED (log: $(INST)/smoke/$*.log)"; exit 1; }
	@echo "fuzz-smoke: $*: $$(grep -E -o 'Done [0-9]+ runs in [0-9]+ second' $(INST)/smoke/$*.log)s"

# The long runs, one target after the other (tools/fuzz.sh: one progress
# line per target; Ctrl-C stops the run, keeps the corpora and the logs,
# and ends with status 130).
fuzz_run_words = $(1):$(call fuzz_runs,$(1)):$(call max_len,$(1))
fuzz_run  = FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_TMPDIR=$(FUZZ_TMPDIR) FUZZ_ASAN_OPTIONS=$(FUZZ_ASAN_OPTIONS) \
  exec tools/fuzz.sh $(INST) $(foreach t,$(1),$(call fuzz_run_words,$(t)))
fuzz: shell
	@$(MAKE) -s --no-print-directory stage-inst-build
	@$(call fuzz_run,$(FUZZ_TARGETS))
long-%: shell $(INST)/build.ninja
	@$(call ninja,$(INST),fuzz_$*)
	@$(call fuzz_run,$*)

# A million command lines through one run of the model (fuzz/README.md),
# sampled every tenth; SOAK_LINES from 2. Ctrl-C stops it with status 130,
# its figures so far printed.
SOAK_LINES ?= 1000000
soak: $(HOST)/build.ninja
	@$(call ninja,$(HOST),shell vexo-sim vexo-soak)
	@exec $(HOST)/vexo-soak $(HOST)/vexo-sim $(BUILD)/sh.elf --lines $(SOAK_LINES)

# The figures need the model tool, the driver and the bench guests (all in
# the host tree), and the console and kernel fuzz targets (the instrumented
# tree, built here when it is not), and the unoptimised shell the coverage
# figures run (sh.cov.elf); qemu-aarch64 is only the anchor: without
# it those figures say so. The coverage figures run make coverage; the
# build figures time make test in a fresh clone of HEAD. BENCH_ARGS goes to
# the driver (--quick: every figure once, small counts, no goal judged).
BENCH_ARGS ?=
bench: $(HOST)/build.ninja $(INST)/build.ninja
	@$(call ninja,$(HOST),shell shell-cov vexo-sim vexo-bench)
	@$(call ninja,$(INST),fuzz_console fuzz_kernel)
	@$(HOST)/vexo-bench --shell $(BUILD)/sh.elf --sim $(BUILD)/vexo-sim --guests $(BUILD)/bench \
	  --inst $(INST) --json $(BUILD)/bench.json --root $(CURDIR) $(BENCH_ARGS)

include tools/markers/markers.mk
include tools/gdb/gdb.mk
include tools/coverage/coverage.mk

clean:
	rm -rf $(BUILD)
