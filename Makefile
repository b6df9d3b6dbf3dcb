# SPDX-License-Identifier: Apache-2.0
# Front door over CMake. `make help` shows the targets in groups: a group
# starts at its `#> ` line, and each target says what it runs in the `## `
# text on its own line (tests/makefile_test.sh holds every target to it).
# A text that starts with `* ` is a target that, run as root, first installs
# what it needs with apt-get (scripts/ensure-deps.sh), which help explains.
# The variables a caller may set are the `#= ` lines here; a comment on an
# assignment's own line would become part of its value.
#= PREFIX              where make install puts the tool (default /usr/local)
#= DESTDIR             a staging folder before PREFIX, for install, installcheck and uninstall
#= BUILD               the build folder (default build; ASAN, PKG and RPMDIR name the others)
#= JOBS                compiles and tests at once (default: the number of CPUs)
#= WERROR              OFF lets warnings pass (default ON: warnings are errors)
#= STATIC_RUNTIME      OFF links the C++ runtime as a shared library (default ON)
#= RELEASE             the Debian release of make release-test (default trixie)
#= ALLOW_CHANGES       1 lets make dist pack uncommitted changes
#= NORVA_TEST_EXE      the installed norva that make installcheck tests
#= NORVA_STRICT_TESTS  1 makes a test that cannot run fail instead of skipping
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
# The version lives in CMakeLists.txt; tests/version_test.sh checks that
# every other place agrees.
VERSION := $(shell sed -n 's/^project.norva VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
THIS_MAKEFILE := $(lastword $(MAKEFILE_LIST))

# Root in a tree that another user owns stops here, before any recipe writes
# there, saying why and what to run instead (scripts/refuse-foreign-tree.sh);
# make help writes nothing and runs for anyone. The script's own dry run of
# the goals sets NORVA_TREE_CHECKED.
ifneq ($(NORVA_TREE_CHECKED),1)
ifneq ($(filter-out help,$(or $(MAKECMDGOALS),all)),)
ifneq ($(shell MAKE='$(MAKE)' scripts/refuse-foreign-tree.sh $(or $(MAKECMDGOALS),all) >&2 || echo refused),)
$(error stopped before writing anything, as said above)
endif
endif
endif

# Runs a test script and says what it runs. Its exit 77 is a skip: said so,
# and not a failure (where NORVA_STRICT_TESTS=1 says the check must run, the
# script fails instead of skipping).
run_test = echo '$(1)'; status=0; $(1) || status=$$?; \
	if [ $$status -eq 77 ]; then echo "make $@: skipped, $(firstword $(1)) could not run (exit 77)"; else exit $$status; fi

.PHONY: all build check test help sanitize bench sh-bash-test flags-test lint demo install installcheck uninstall \
	package package-test rpm rpm-test dist dist-test dist-test-full reproducible-test plain-user-test machine-writes-test \
	release-test release-checks clean

#> Build and install

all: build ## * the same as make build: the default

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DNORVA_WERROR=$(WERROR) -DNORVA_STATIC_RUNTIME=$(STATIC_RUNTIME) >/dev/null

build: ## * builds the tool (build/norva) and what its tests need
	@scripts/ensure-deps.sh build
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the tool and the sandbox's image program, not
# the tests.
demo: ## * builds the tool, then shows version, start, start again and status on a real podman in the sandbox
	@scripts/ensure-deps.sh build podman
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target norva norva_hello >/dev/null
	@scripts/demo.sh $(BUILD)

# Only what it installs, the tool and its page, not the tests; and with no
# DESTDIR, a note where PREFIX/bin is not on PATH.
install: ## * builds and installs the tool, man page and completions below PREFIX (DESTDIR=... stages them)
	@scripts/ensure-deps.sh build
	@$(configure)
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target norva manpage >/dev/null
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)
	@$(if $(DESTDIR),,scripts/path-note.sh "$(PREFIX)/bin")

# The tests once more, against an installed norva: NORVA_TEST_EXE, or else
# the one that `make install` put below DESTDIR and PREFIX. Runs as whoever
# calls it; without podman the podman tests skip and say why.
installcheck: build ## * runs the tests against an installed norva (NORVA_TEST_EXE, or DESTDIR and PREFIX)
	@exe=$${NORVA_TEST_EXE:-$(DESTDIR)$(PREFIX)/bin/norva}; \
	if [ ! -x "$$exe" ]; then echo "installcheck: no norva at $$exe: run make install, or set NORVA_TEST_EXE" >&2; exit 1; fi; \
	echo "installcheck: testing $$exe"; \
	cd $(BUILD) && NORVA_TEST_EXE=$$exe ctest --output-on-failure -j $(JOBS)

uninstall: ## removes each file that the last make install listed (build/install_manifest.txt, the same DESTDIR)
	DESTDIR="$(DESTDIR)" scripts/uninstall.sh $(BUILD)/install_manifest.txt

# Each build tree's sandbox goes first, storage folder and processes too,
# with those of this user's clones deleted without `make clean`. Should that
# fail, the trees stay, so that `make clean` can be run again.
clean: ## removes the build trees and their podman sandboxes
	sandbox/make-sandbox.sh --remove $(BUILD)/sandbox
	sandbox/make-sandbox.sh --remove $(ASAN)/sandbox
	rm -rf $(BUILD) $(ASAN) $(PKG) $(RPMDIR)

#> Quick checks, without podman

# CTest in build folder $(1) with arguments $(2), given JOBS slots of
# "cpus" (tests/CMakeLists.txt): the tests that work share them, while those
# that only wait out the tool's 15 s bound take none, and all of those run
# at once, beside the others.
ctest_on_cpus = printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %s}]}]}\n' \
	$(JOBS) >$(1)/cpus.json && \
	cd $(1) && ctest --output-on-failure -j $$(($(JOBS) + 32)) --resource-spec-file cpus.json $(2)

# The quick loop while working on the code: under a minute, no podman.
check: build ## * builds, then runs the unit and fault tests (ctest -L 'unit|faults')
	$(call ctest_on_cpus,$(BUILD),-L 'unit|faults')
	@scripts/ctest-skips.sh $(BUILD)

# The flood rows (Faults/Flood.) weigh the release build's memory and time
# on two CPUs kept busy for the whole bound; the sanitizers' build answers
# with the sanitizers' memory and time, so there they are left out.
sanitize: ## * builds build-asan with AddressSanitizer and UBSan and runs the unit and fault tests there, but the flood rows
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=ON -DNORVA_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	$(call ctest_on_cpus,$(ASAN),-L 'unit|faults' -E '^Faults/Flood\.')

sh-bash-test: build ## * runs the unit and fault tests again with bash bound over /bin/sh, as on Fedora, but the flood rows
	@$(call run_test,tests/sh_bash_test.sh $(BUILD) $(JOBS))

lint: ## * runs clang-tidy, cppcheck, clang-format, shellcheck, groff and mandoc (scripts/lint.sh)
	@scripts/ensure-deps.sh build check
	@cmake -S . -B $(BUILD) >/dev/null
	@scripts/lint.sh $(BUILD)

#> The whole test: installs what is missing as root, and installs and removes the Debian package

# Everything: the tests on the release build (podman ones included), the
# unit and fault tests again with bash as /bin/sh and under the sanitizers,
# the packager's build flags, static analysis, the Debian package checked,
# installed and removed again, the RPM checked, and the source tarball
# built and tested outside git; and no systemd unit enabled or disabled.
# RELEASE_PARTS are the parts whose outcome hangs on the Debian release
# (its compiler, podman, packaging and analysis tools); the others give the
# same answer on every release, so CI runs them on one machine only and
# `make release-checks` on every other release.
RELEASE_PARTS := flags-test lint package-test rpm-test
ONE_RELEASE_PARTS := sh-bash-test sanitize dist-test reproducible-test
define whole_test
	@mkdir -p $(BUILD) && tests/services_test.sh save $(BUILD)/services-before
	@scripts/ensure-deps.sh build podman check package package-check rpm remote archive
	@$(MAKE) --no-print-directory build
	$(call ctest_on_cpus,$(BUILD),)
	@$(MAKE) --no-print-directory $(1)
	@$(call run_test,tests/services_test.sh compare $(BUILD)/services-before)
endef

test: ## * runs every test and check, podman ones included
	$(call whole_test,$(RELEASE_PARTS) $(ONE_RELEASE_PARTS))

release-checks: ## * the part of make test that hangs on the release: every ctest test, flags, lint, .deb, RPM (as root)
	$(call whole_test,$(RELEASE_PARTS))

flags-test: ## * checks that dpkg-buildflags' flags reach every compile and link line
	@scripts/ensure-deps.sh build package
	@$(call run_test,tests/buildflags_test.sh)

# As root: a throwaway plain user with containers, images and a volume of its
# own runs the demo and the podman tests from a fresh clone, and its own
# podman world must stay exactly as it was.
plain-user-test: ## * as root: a throwaway plain user runs the demo and the podman tests from a fresh clone
	@$(call run_test,tests/plain_user_test.sh)

# As root: root's demo and podman tests inside overlays over /etc, /var and
# /run, and a throwaway plain user's demo inside overlays over its home, its
# runtime folder and /dev/shm; nothing may land in their upper layers.
machine-writes-test: build ## * as root: the demo and the podman tests, root's and a plain user's, must write nothing of the machine's
	@$(call run_test,tests/machine_writes_test.sh $(BUILD))

#> Packages

# Packages are built the distribution's way: see packaging/build-package.sh.
package: ## * builds the Debian package into build-package/
	@scripts/ensure-deps.sh build package
	@packaging/build-package.sh DEB $(PKG)
	@ls $(PKG)/norva_*.deb

package-test: package ## * checks the Debian package (lintian, hardening), and as root installs, tries and removes it
	@scripts/ensure-deps.sh package-check
	@$(call run_test,tests/package_test.sh $$(ls $(PKG)/norva_*.deb) $(PKG))

rpm: ## * builds the RPM into build-rpm/
	@scripts/ensure-deps.sh build rpm
	@packaging/build-package.sh RPM $(RPMDIR)
	@ls $(RPMDIR)/norva-*.rpm

rpm-test: rpm ## * checks the RPM (rpmlint) and installs it into a throwaway root folder
	@$(call run_test,tests/rpm_test.sh $$(ls $(RPMDIR)/norva-*.rpm))

reproducible-test: ## * builds the .deb, the RPM and the tarball twice, in two clones, and compares the bytes
	@scripts/ensure-deps.sh build package rpm
	@$(call run_test,tests/reproducible_test.sh)

#> Releases

# The source tarball: the files git tracks under norva-$(VERSION)/. A
# checkout with uncommitted changes is refused unless ALLOW_CHANGES=1.
dist: ## writes the source tarball norva-VERSION.tar.gz (ALLOW_CHANGES=1 packs uncommitted changes)
	@packaging/dist.sh $(if $(filter 1,$(ALLOW_CHANGES)),--allow-changes) norva-$(VERSION)

dist-test: dist ## * checks the tarball, then builds it unpacked outside git and runs its unit tests and lint
	@$(call run_test,tests/dist_test.sh norva-$(VERSION).tar.gz)

dist-test-full: dist ## * checks the tarball, then runs make demo and make test in it unpacked outside git
	@$(call run_test,tests/dist_test.sh --full norva-$(VERSION).tar.gz)

# As root: a fresh Debian RELEASE (trixie, bullseye, ...) made with
# debootstrap runs the demo, make release-checks and the plain-user check in
# the source tarball unpacked there, and goes again afterwards.
RELEASE ?= trixie
release-test: dist ## * as root: the demo, release-checks and plain-user-test from the tarball on a fresh Debian RELEASE (default trixie)
	@$(call run_test,tests/release_test.sh $(RELEASE) norva-$(VERSION).tar.gz)

#> Other

# Speed and memory against Python and Rust programs doing the same job. The
# benchmark's programs are built here only, not by make build.
bench: build ## * builds the benchmark's programs, then measures speed and memory (bench/bench.py)
	@scripts/ensure-deps.sh bench
	@cmake --build $(BUILD) -j $(JOBS) --target norva_bench
	python3 bench/bench.py $(BUILD)

help: ## lists the targets in groups, each with what it runs, and the variables a caller may set
	@awk '/^#> / { printf "%s%s:\n", (groups++ ? "\n" : ""), substr($$0, 4); next } \
		/^[a-z][a-z-]*:.*## / { name = $$0; sub(/:.*/, "", name); text = $$0; sub(/^[^#]*## /, "", text); \
			printf "  make %-18s %s\n", name, text; next } \
		/^#= / { text = $$0; sub(/^#= [A-Z_]+ +/, "", text); vars = vars sprintf("  %-19s %s\n", $$2, text) } \
		END { printf "\n* run as root, first installs with apt-get what it needs and is missing;\n" \
			"  run as a plain user, names those packages and the command that installs them, and stops.\n"; \
			printf "\nVariables, as in make install PREFIX=~/.local:\n%s", vars }' $(THIS_MAKEFILE)
