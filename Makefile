# SPDX-License-Identifier: Apache-2.0
# Front door over CMake: `make` builds, `make test` runs every test and check,
# `make demo` shows the tool on a real podman, `make install PREFIX=...`
# installs (DESTDIR=... stages it), `make package` builds a Debian package,
# `make bench` measures speed and memory, `make rpm` builds an RPM,
# `make dist` writes the source tarball, `make uninstall` removes what
# `make install` put in place.
BUILD  ?= build
ASAN   ?= build-asan
PKG    ?= build-package
RPMDIR ?= build-rpm
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
# The project's own builds: warnings are errors, and the C++ runtime is
# linked in for a faster start-up. The packages use neither.
WERROR ?= ON
STATIC_RUNTIME ?= ON
VERSION := 1.0

.PHONY: all build bench test sanitize lint demo install uninstall package package-test rpm rpm-test dist dist-test sh-bash-test flags-test clean plain-user-test

all: build

build:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DNORVA_WERROR=$(WERROR) -DNORVA_STATIC_RUNTIME=$(STATIC_RUNTIME) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the tests on the release build (podman ones included), the
# unit and fault tests again with bash as /bin/sh and under the sanitizers,
# the packager's build flags, static analysis, the Debian package checked,
# installed and removed again, the RPM checked, and the source tarball
# built and tested outside git.
test:
	@scripts/ensure-deps.sh build podman check package package-check rpm remote
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory sh-bash-test flags-test sanitize lint package-test rpm-test dist-test

sanitize:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=ON -DNORVA_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS) -L 'unit|faults'

# Speed and memory against Python and Rust programs doing the same job.
bench: build
	@scripts/ensure-deps.sh bench
	python3 bench/bench.py $(BUILD)

# The unit and fault tests once more with bash as /bin/sh, as on Fedora.
sh-bash-test: build
	tests/sh_bash_test.sh $(BUILD)

# dpkg-buildflags' flags, exported, reach every compile and link line.
flags-test:
	@scripts/ensure-deps.sh build package
	tests/buildflags_test.sh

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

# Removes each file that the last `make install` from $(BUILD) listed.
uninstall:
	DESTDIR="$(DESTDIR)" scripts/uninstall.sh $(BUILD)/install_manifest.txt

# Packages are built the distribution's way: see packaging/build-package.sh.
package:
	@scripts/ensure-deps.sh build package
	@packaging/build-package.sh DEB $(PKG)
	@ls $(PKG)/norva_*.deb

package-test: package
	@scripts/ensure-deps.sh package-check
	tests/package_test.sh $$(ls $(PKG)/norva_*.deb) $(PKG)

rpm:
	@scripts/ensure-deps.sh build rpm
	@packaging/build-package.sh RPM $(RPMDIR)
	@ls $(RPMDIR)/norva-*.rpm

rpm-test: rpm
	tests/rpm_test.sh $$(ls $(RPMDIR)/norva-*.rpm)

# The source tarball: the project's files under norva-$(VERSION)/.
dist:
	@packaging/dist.sh norva-$(VERSION)

dist-test: dist
	tests/dist_test.sh norva-$(VERSION).tar.gz

# As root: a throwaway plain user with containers, images and a volume of its
# own runs the demo and the podman tests from a fresh clone, and its own
# podman world must stay exactly as it was.
plain-user-test:
	tests/plain_user_test.sh

clean:
	sandbox/make-sandbox.sh --remove $(BUILD)/sandbox
	rm -rf $(BUILD) $(ASAN) $(PKG) $(RPMDIR)
