# Metronome: the two everyday commands are `make run` and `make test`.
BUILD ?= build/release
JOBS ?= $(shell nproc)

.PHONY: run deps-run test test-linux test-windows test-loaded test-sanitizers bench bench-modbus bench-mqtt soak faults deps build \
	package-windows package-debian clean

# Builds the module and the host, then runs the carried application for 25 s with a press of
# the button after one second.
# Only what running needs is installed and built: the module, the examples and the host.
run: deps-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target metronome
	$(BUILD)/modules/metronome run --press 1 --for 25s

deps:
	scripts/deps.sh

deps-run:
	scripts/deps.sh run

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Every suite: Linux native, then Windows under Wine. The packages both need are installed first.
test: test-linux test-windows

test-linux: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-windows: deps
	scripts/test-windows.sh

# The Windows zip for integrators from a Release cross build, tested by building a host from it.
package-windows: deps
	scripts/package-windows.sh

# The Debian package from a Release build, checked with lintian, installed and run in a clean
# Debian 12 root (root: debootstrap, chroot).
package-debian: deps
	scripts/package-debian.sh

# Both suites three times each while stress-ng loads every processor.
test-loaded: deps
	scripts/test-loaded.sh

test-sanitizers: deps
	scripts/test-sanitizers.sh

bench:
	scripts/bench.sh

bench-modbus:
	scripts/bench-modbus.sh

bench-mqtt:
	scripts/bench-mqtt.sh

soak:
	scripts/soak.sh

# The storage fault tables at full size (root): syscall faults, a full disk, power cuts.
faults:
	scripts/faults.sh

clean:
	rm -rf build
