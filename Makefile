# SPDX-License-Identifier: Apache-2.0
# Front door over CMake: `make` builds, `make test` runs every test and check,
# `make demo` shows the tool on a real podman, `make install PREFIX=...`
# installs (DESTDIR=... stages it), `make package` builds a Debian package,
# `make bench` measures speed and memory.
BUILD  ?= build
ASAN   ?= build-asan
PKG    ?= build-package
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build bench test sanitize lint demo install package package-test clean plain-user-test

all: build

build:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the tests on the release build (podman ones included), the
# unit and fault tests again under the sanitizers, static analysis, and the
# Debian package installed and removed again.
test:
	@scripts/ensure-deps.sh build podman check package
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory sanitize lint package-test

sanitize:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) -L 'unit|faults'

# Speed and memory against Python and Rust programs doing the same job.
bench: build
	@scripts/ensure-deps.sh bench
	python3 bench/bench.py $(BUILD)

lint:
	@scripts/ensure-deps.sh build check
	@cmake -S . -B $(BUILD) >/dev/null
	@scripts/lint.sh $(BUILD)

demo:
	@scripts/ensure-deps.sh build podman
	@$(MAKE) --no-print-directory build >/dev/null
	@scripts/demo.sh $(BUILD)

install: build
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

package:
	@scripts/ensure-deps.sh build package
	@cmake -S . -B $(PKG) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DNORVA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(PKG) -j $(JOBS)
	@cd $(PKG) && cpack -G DEB >/dev/null
	@ls $(PKG)/norva_*.deb

package-test: package
	tests/package_test.sh $$(ls $(PKG)/norva_*.deb)

# As root: a throwaway plain user with containers, images and a volume of its
# own runs the demo and the podman tests from a fresh clone, and its own
# podman world must stay exactly as it was.
plain-user-test:
	tests/plain_user_test.sh

clean:
	sandbox/make-sandbox.sh --remove $(BUILD)/sandbox
	rm -rf $(BUILD) $(ASAN) $(PKG)
