# make coverage: every test suite with guest coverage on, then the shell's
# lines, functions and branches reached, with their counts, as a table, an
# lcov tracefile and an HTML report under build/coverage/.
# Included by the Makefile after BUILD, HOST and JOBS are set (or given
# after it: make -f Makefile -f tools/coverage/coverage.mk coverage).
ifndef VEXO_COVERAGE_MK
VEXO_COVERAGE_MK := 1
# The sub-makes read the makefile this one was read from (which brings in
# this file, and the others it includes, once).
COVERAGE_MAKE := $(MAKE) --no-print-directory -f $(firstword $(MAKEFILE_LIST))

BUILD ?= build
HOST ?= $(BUILD)/host
JOBS ?= 6
COVERAGE := $(BUILD)/coverage
COVERAGE_PY := /usr/bin/python3

# The suites run the shell built for coverage (CMakeLists.txt: the same
# sources unoptimised, every line with code its own instructions), which
# the harness takes from VEXO_SHELL_ELF and VEXO_SHELL_DEBUG_ELF.
COVERAGE_ELF := $(abspath $(BUILD))/sh.cov.elf
COVERAGE_DEBUG_ELF := $(abspath $(BUILD))/sh.cov.debug.elf
COVERAGE_ENV = VEXO_SHELL_ELF=$(COVERAGE_ELF) VEXO_SHELL_DEBUG_ELF=$(COVERAGE_DEBUG_ELF)

# Coverage runs every engine as Unicorn (the one with a block hook): the
# suites that cannot run so carry the ctest label no-coverage, with their
# reason, where tests/CMakeLists.txt defines them; every other runs.
COVERAGE_SELECT := -LE '^no-coverage$$'

.PHONY: coverage
coverage: | $(DEPS_STAMP)
	@$(COVERAGE_MAKE) shell sim
	@$(call ninja,$(HOST),all shell-cov)
	@rm -rf $(COVERAGE) && mkdir -p $(COVERAGE)/raw
	@echo "coverage: running the suites on $(BUILD)/sh.cov.elf with VEXO_COVERAGE_DIR=$(COVERAGE)/raw" >&2
	@# The report's own tests run beside the suites (they only read the tree).
	@$(COVERAGE_ENV) $(COVERAGE_PY) -m unittest discover -s tests/coverage >$(COVERAGE)/unittest.log 2>&1 & ut=$$!; \
	  ( cd $(HOST) && $(COVERAGE_ENV) VEXO_COVERAGE_DIR=$(abspath $(COVERAGE))/raw ctest -j $(JOBS) --output-on-failure \
	    $(COVERAGE_SELECT) >$(abspath $(COVERAGE))/ctest.log 2>&1; echo $$? >$(abspath $(COVERAGE))/ctest.status ); \
	  wait $$ut || { cat $(COVERAGE)/unittest.log; echo "coverage: the report's tests (tests/coverage) failed" >&2; exit 1; }
	@status=0; $(COVERAGE_PY) tools/coverage/report.py --elf $(COVERAGE_DEBUG_ELF) --raw $(COVERAGE)/raw \
	  --out $(COVERAGE) --root $(CURDIR) --unreachable tools/coverage/unreachable.txt \
	  --ctest-dir $(HOST) --ctest-log $(COVERAGE)/ctest.log --ctest-status $$(cat $(COVERAGE)/ctest.status) || status=$$?; \
	  if [ "$$(cat $(COVERAGE)/ctest.status)" != 0 ]; then \
	    tail -30 $(COVERAGE)/ctest.log; echo "coverage: some suites failed (see $(COVERAGE)/ctest.log)" >&2; exit 1; fi; \
	  exit $$status

# The guest coverage the fuzz corpora reach on their own: each libFuzzer
# target runs every input of its seeds (fuzz/corpus) and of the corpus its
# long runs grew ($(INST)/corpus, when there is one) once, with coverage on,
# on the shell built for coverage.
COVERAGE_FUZZ := $(COVERAGE)/fuzz
.PHONY: coverage-fuzz
coverage-fuzz: fuzz-build
	@$(COVERAGE_MAKE) shell
	@$(call ninja,$(HOST),shell-cov)
	@rm -rf $(COVERAGE_FUZZ) && mkdir -p $(COVERAGE_FUZZ)/raw
	@for t in $(FUZZ_TARGETS); do \
	  echo "coverage-fuzz: $$t on its corpus" >&2; \
	  TMPDIR=$(FUZZ_TMPDIR) $(COVERAGE_ENV) VEXO_COVERAGE_DIR=$(abspath $(COVERAGE_FUZZ))/raw $(INST)/fuzz_$$t -runs=0 \
	    fuzz/corpus/$$t $$([ -d $(INST)/corpus/$$t ] && echo $(INST)/corpus/$$t) >$(COVERAGE_FUZZ)/$$t.log 2>&1 || \
	    { tail -20 $(COVERAGE_FUZZ)/$$t.log; echo "coverage-fuzz: $$t failed" >&2; exit 1; }; \
	done
	@$(COVERAGE_PY) tools/coverage/report.py --elf $(COVERAGE_DEBUG_ELF) --raw $(COVERAGE_FUZZ)/raw \
	  --out $(COVERAGE_FUZZ) --root $(CURDIR) --unreachable tools/coverage/unreachable.txt \
	  --title "VEXO shell: guest coverage of the fuzz corpora" --goal-lines 90
endif
