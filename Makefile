# Front door over CMake: `make` builds, `make test` runs every test and check,
# `make demo` shows the tool on a real podman, `make install PREFIX=...`
# installs.
BUILD  ?= build
ASAN   ?= build-asan
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test unit-test sanitize lint demo install clean

all: build

build:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the tests on the release build (podman ones included), the
# unit and fault tests again under the sanitizers, then static analysis.
test:
	@scripts/ensure-deps.sh build podman check
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory sanitize lint

sanitize:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) -L 'unit|faults'

lint:
	@scripts/ensure-deps.sh build check
	@cmake -S . -B $(BUILD) >/dev/null
	@scripts/lint.sh $(BUILD)

demo:
	@scripts/ensure-deps.sh build podman
	@$(MAKE) --no-print-directory build >/dev/null
	@scripts/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN)
