# The README's commands. Each one sets itself up first (scripts/setup.sh is idempotent).
BUILD ?= build
PY := .venv/bin/python
RUN := PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python OMP_NUM_THREADS=$${OMP_NUM_THREADS:-2}

.PHONY: setup test test-cpp test-python test-types lint demo bench bench-large bench-append bench-view bench-view-edits bench-view-tools bench-labelling bench-instruments bench-classifier bench-practitioner sweep sanitize clean

setup:
	@scripts/setup.sh $(BUILD)

test: setup
	@$(MAKE) --no-print-directory lint test-cpp test-python test-types

test-cpp:
	cd $(BUILD) && ../.venv/bin/ctest --output-on-failure -j 2

test-python:
	$(RUN) $(PY) -m pytest -q tests/python

# pyflakes, pycodestyle, import order and bugbear over the Python sources (rules in pyproject.toml).
lint:
	$(PY) -m ruff check python tests bench examples

test-types:
	$(PY) scripts/readme_examples.py > $(BUILD)/readme_examples.py
	MYPYPATH=$(BUILD)/stubs:python $(PY) -m mypy --strict examples python/orvane $(BUILD)/readme_examples.py

demo: setup
	$(RUN) $(PY) examples/demo.py

bench: setup
	$(RUN) $(PY) bench/run_all.py

# Long robustness runs, not part of `make test`: 5,000 damaged variants of each
# file format through every reader, and 200 killed writers of each kind.
sweep: setup
	$(RUN) $(PY) tests/python/sweep_hostile.py --count $${ORVANE_SWEEP_COUNT:-5000}
	ORVANE_KILLS=$${ORVANE_KILLS:-200} $(RUN) $(PY) -m pytest -q -s tests/python/test_interrupted_writes.py -k killed

# Training from disk on a generated file of more than 2 GB of X (a few minutes; not part of bench).
bench-large: setup
	$(RUN) $(PY) bench/large_files.py

# Growing a training set: appending one acquisition to a dataset of ORVANE_APPEND_GB (default 2) GB of X
# against converting it alone, and a two-worker DataLoader epoch against batches() (a few minutes).
bench-append: setup
	$(RUN) $(PY) bench/append.py

# Defect classifier on our features against numpy/scipy ones (balanced accuracy, split by acquisition).
bench-classifier: setup
	$(RUN) $(PY) bench/classifier_features.py --acquisitions $${ORVANE_ACQUISITIONS:-12} --grid $${ORVANE_GRID:-24}

# A training job (12 acquisitions grown by append, split and folded by acquisition, features in a gate
# after the surface echo, a scikit-learn pipeline) with the library against h5py/numpy/scipy by hand:
# time, peak memory, lines of code and balanced accuracy (a few minutes; not part of test or bench).
bench-practitioner: setup
	$(RUN) $(PY) bench/practitioner.py --acquisitions $${ORVANE_ACQUISITIONS:-12} --grid $${ORVANE_GRID:-48}

# The viewer in a real browser on a generated 1024 x 1024 x 2000 acquisition (2 GB, cached in
# ~/.cache/orvane-bench or $$ORVANE_BENCH_CACHE; VIEW_ARGS=--small for a 256 x 256 grid).
bench-view: setup
	$(RUN) $(PY) bench/view_speed.py $(VIEW_ARGS)

# The viewer's labelling costs on a 1024 x 1024 grid: polygons of 10,000 vertices, server memory after
# 200 full-grid edits.
bench-view-edits: setup
	$(RUN) $(PY) bench/view_edits.py

# Instruments' files: read_nde of a 512 x 512 x 2000 int16 NDE file against h5py + numpy, its peak memory,
# and read_raw against np.fromfile (writes 1.6 GB into a temporary folder; not part of bench).
bench-instruments: setup
	$(RUN) $(PY) bench/instrument_files.py

# The inspector's tools on the 1024 x 1024 x 2000 acquisition of bench-view: B-scans after a click, fills.
bench-view-tools: setup
	$(RUN) $(PY) bench/view_bench_tools.py $(VIEW_ARGS)

# The labelling study: actions per file and IoU per class on the demo acquisitions, with one fill per defect.
bench-labelling: setup
	$(RUN) $(PY) bench/labelling_study.py

clean:
	rm -rf build build-* _skbuild dist

sanitize: setup
	scripts/sanitize.sh build-asan
