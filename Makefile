# Front door over CMake: `make` builds, `make test` runs every test, `make demo`
# shows the tool on a real podman, `make install PREFIX=...` installs.
BUILD  ?= build
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo install clean

all: build

build:
	@scripts/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test:
	@scripts/ensure-deps.sh build podman
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo:
	@scripts/ensure-deps.sh build podman
	@$(MAKE) --no-print-directory build >/dev/null
	@scripts/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
