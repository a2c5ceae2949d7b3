# The marker reader's targets, included from the top Makefile.
#   make report         the standard session in the model, once per seed,
#                       read into build/report/ (index.html, junit.xml,
#                       markers.json, detbench.svg, logs/)
#   make test-markers   the reader's tests
# REPORT_SEEDS picks the seeds; REPORT_FLAGS goes to the reader, e.g.
#   make report REPORT_FLAGS="--max-p99 det=300 --max-max baseline=40000"
# Debian's python3 carries python3-matplotlib; a python3 found earlier on
# PATH (a pyenv, a virtualenv) may not, so it is named by its path.

BUILD        ?= build
VEXO_PYTHON  ?= $(firstword $(wildcard /usr/bin/python3) python3)
REPORT_SEEDS ?= 1 2 3 4 5
REPORT_FLAGS ?=

.PHONY: report test-markers markers-deps

# python3-matplotlib is in the top Makefile's package list.
markers-deps: | $(DEPS_STAMP)

report: shell sim markers-deps
	@$(VEXO_PYTHON) tools/report/vexo_report.py --sim $(BUILD)/vexo-sim --shell $(BUILD)/sh.elf \
	  --out $(BUILD)/report --seeds "$(REPORT_SEEDS)" $(REPORT_FLAGS)

test-markers: shell sim markers-deps
	@timeout 600 $(VEXO_PYTHON) -m unittest discover -s tests/markers -t tests/markers
