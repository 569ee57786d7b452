# `make test` sets everything up on a fresh machine and runs the tests.
PYTHON_SYS ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
# CI turns compiler warnings into errors (`make test WERROR=ON`).
WERROR ?= OFF
# The CPU build of torch; an unpinned torch would pull a CUDA build of several GB.
TORCH := torch==2.13.0
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=3" cmake ninja

.PHONY: test install demo bench format clean

$(PY):
	$(PYTHON_SYS) -m venv $(VENV)

# Stamp files keep a second run from reinstalling torch and the build tools.
$(VENV)/.torch: | $(PY)
	$(PIP) install $(TORCH)
	touch $@

$(VENV)/.build-deps: | $(PY)
	$(PIP) install $(BUILD_DEPS)
	touch $@

# The build directory under build/ is kept between runs, so a rebuild only
# compiles what changed (hence no build isolation).
install: $(VENV)/.torch $(VENV)/.build-deps
	$(PIP) install --no-build-isolation ".[test]" \
		-Ccmake.define.SYLVANE_WERROR=$(WERROR)

test: install
	$(PY) -m pytest

# The two-spirals demo: dendrites against the same network without them.
demo: install
	PYTHONPATH=host $(PY) examples/two_spirals.py

# Benchmarks: each prints timings measured side by side in one run.
bench: install
	for b in bench/bench_*.py; do PYTHONPATH=host $(PY) $$b || exit 1; done

# clang-format from PyPI, so every machine formats alike.
format: | $(PY)
	$(PIP) install -q clang-format
	$(VENV)/bin/clang-format -i src/*/*.cpp src/*/*.hpp

clean:
	rm -rf build $(VENV)
