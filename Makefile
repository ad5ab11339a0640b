# Front door. `make` builds the board image, `make test` runs every test,
# `make run` boots the emulated board in this terminal.
# Each target installs the Debian packages it needs first (scripts/deps).

JOBS ?= $(shell nproc)
# Tests at once: two more than the cores, as a good part of the tests' time
# is spent waiting on a paced board, a browser or the broker.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
SECONDS ?= 60
SESSIONS ?= 10000
SHARD ?= 1/1
CPU ?= unicorn
BOARDS ?= 1,10,100,1000
# The paced boards' lead on the wall clock in ms (vane-emu --ahead), or empty: its default.
AHEAD ?=
PORT ?= /dev/ttyUSB0
GDB_PORT ?= 1234
IMAGE_DIR := build/arm/firmware

.PHONY: all image host release emu fuzz-build fuzz soak test run debug bench flash deps format lint clean install package bench-dashboard python bench-python bench-motion bench-clock bench-mqtt bench-recordings bench-boards

all: image

deps:
	@scripts/deps

image: deps
	@cmake --preset arm >/dev/null
	@cmake --build --preset arm -j $(JOBS)

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

release: image deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# The libFuzzer targets (clang); `make test` replays their seed corpora
# through the same targets in the host build.
fuzz-build:
	@scripts/deps build fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	@scripts/fuzz $(SECONDS)

# Seeded random sessions of the image on the emulated board, on every core;
# SHARD=K/N runs the K-th of N slices of the seeds, CPU=interp on the interpreter.
soak: image release
	@build/release/tests/soak/vane-soak --sessions $(SESSIONS) --shard $(SHARD) --cpu $(CPU)

test: image host
	@scripts/deps flash browser broker package lint
	@ctest --preset host -j $(TEST_JOBS)

# The emulator alone, for `make run`: a first run need not build the tests.
emu: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target vane-emu

run: image emu
	@build/release/emu/vane-emu --console --bt on --flash build/run.flash $(RUN_ARGS) $(IMAGE_DIR)/vane.elf

# The board in the console view, held at the reset vector, and gdb-multiarch
# on the image connected to it: side by side in tmux where there is tmux.
debug: image release
	@scripts/debug $(GDB_PORT) $(RUN_ARGS)

# The emulator's speed and the firmware's ceilings (vane-bench), then how long
# flashing takes through the boot loader (bench/flash_time.sh).
bench: image release
	@scripts/deps flash
	@bench/first_emulator.sh
	@build/release/bench/vane-bench $(IMAGE_DIR)/vane.elf build/bench-first/workloads
	@bench/flash_time.sh build/release/emu/vane-emu build/release/tools/image/vane-image-check \
		$(IMAGE_DIR)/vane.hex
	@build/release/bench/vane-interp-bench
	@build/release/bench/vane-boards-bench --pacing build/release/emu/vane-emu $(IMAGE_DIR)/vane.elf

# 1, 10, 100 and 1,000 paced boards streaming at once, each read: CPU per
# board and the worst board's frames a second.
bench-boards: image release
	@build/release/bench/vane-boards-bench --boards $(BOARDS) $(if $(AHEAD),--ahead $(AHEAD)) \
		build/release/emu/vane-emu $(IMAGE_DIR)/vane.elf

# vane, vane-emu, the board image, manual pages and bash completion under
# PREFIX (DESTDIR is honoured, as by any make install).
PREFIX ?= /usr/local
install: image release
	@cmake --install build/release --prefix $(PREFIX)

# The Debian packages of the same, in build/packages: vane, libvane1,
# libvane-dev and python3-vane; lintian must find no error or warning in them.
package: image release
	@scripts/deps package
	@packaging/debs build/release build/packages

# vane dashboard at the line's limits, SECONDS a case, to a page in headless Chromium.
bench-dashboard: image release
	@scripts/deps browser
	@/usr/bin/python3 bench/dashboard_bench.py --seconds $(SECONDS) --emu build/release/emu/vane-emu \
		--vane build/release/tools/vane/vane --image $(IMAGE_DIR)/vane.elf

# The frame clock against vane-emu --line-jitter, SECONDS a case.
bench-clock: image release
	@/usr/bin/python3 bench/clock_bench.py --seconds $(SECONDS) --emu build/release/emu/vane-emu \
		--vane build/release/tools/vane/vane --image $(IMAGE_DIR)/vane.elf

# 20 emulated boards published through one Mosquitto broker for SECONDS.
bench-mqtt: image release
	@scripts/deps broker
	@/usr/bin/python3 bench/mqtt_bench.py --seconds $(SECONDS) --emu build/release/emu/vane-emu \
		--vane build/release/tools/vane/vane --image $(IMAGE_DIR)/vane.elf

# The Python package in build/release/python, with vane-emu and the board
# image for vane.Emulator (PYTHONPATH=build/release/python /usr/bin/python3).
python: image deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target _vane vane-emu vane

# Python reading the emulated board at the line's limits, SECONDS a case,
# beside `vane log` on the same runs; AGAINST=BUILD pairs each reader with
# another build's (an earlier commit's release build folder).
# Units, calibration and orientation against the emulated board's truth,
# over ten board seeds: bench/README.md's table of figures.
bench-motion: image release
	@build/release/bench/vane-motion-bench $(IMAGE_DIR)/vane.elf

bench-python: python
	@/usr/bin/python3 bench/python_bench.py --seconds $(SECONDS) --python build/release/python \
		--vane build/release/tools/vane/vane $(if $(AGAINST),--against $(AGAINST))

# Recordings: MCAP against CSV CPU at 523 frames/s, replay --fast and
# vane noise of a 1-hour log, SECONDS a case (bench/recordings_bench.py).
bench-recordings: image python
	@/usr/bin/python3 bench/recordings_bench.py --seconds $(SECONDS) --python build/release/python \
		--vane build/release/tools/vane/vane --emu build/release/emu/vane-emu \
		--image $(IMAGE_DIR)/vane.elf

# Writes the image to a board, real or emulated, through its serial boot
# loader (scripts/flash), once the emulator's loader has checked it
# (vane-image-check). The settings sector is kept unless WIPE=1; an image
# that reaches it is refused unless OVERWRITE_SETTINGS=1.
FLASH_IMAGE ?= $(IMAGE_DIR)/vane.hex
flash: image
	@scripts/deps flash
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target vane-image-check >/dev/null
	@OVERWRITE_SETTINGS=$(OVERWRITE_SETTINGS) scripts/flash $(PORT) $(FLASH_IMAGE) $(if $(filter 1,$(WIPE)),wipe)

format:
	@scripts/deps lint
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The house style's checks, with their progress (scripts/lint): the format
# (scripts/format_check), clang-tidy (.clang-tidy) over every source of the
# host build, the test names, and every source's opening comment and include
# paths (scripts/lint_sources).
lint: host
	@scripts/deps lint
	@cmake --preset lint >/dev/null
	@scripts/lint $(JOBS)

# Everything built, but not make run's saved settings (build/run.flash).
clean:
	@find build -mindepth 1 -maxdepth 1 ! -name run.flash -exec rm -rf {} + 2>/dev/null || true
	@rmdir build 2>/dev/null || true
	@if [ -e build/run.flash ]; then \
		echo "make clean: kept build/run.flash, the settings make run saves (rm it for a blank board)"; \
	fi
