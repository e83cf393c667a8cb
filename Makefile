# One entry point for a newcomer: every target installs what is missing, configures,
# builds and then acts. BUILD, CXX and PREFIX may be set on the command line.
BUILD ?= build
PREFIX ?= /usr/local
PYTHON := /usr/bin/python3
CMAKE_FLAGS ?=

PACKAGES := cmake ninja-build g++ libssl-dev libasio-dev libgtest-dev libc-ares-dev libseccomp-dev \
            python3-pytest python3-cryptography openssl curl socat procps iproute2 sslscan strace \
            man-db mandoc haproxy

.PHONY: all deps build test unit integration run demo bench fuzz test-sanitize test-scan soak install clean cross-armhf \
        deps-armhf

all: build

# Installs the Debian packages that are missing (as root), or prints the line to run.
deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing: $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing packages; run: sudo apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

unit: build
	ctest --test-dir $(BUILD) -L unit --output-on-failure -j $$(nproc)

integration: build
	$(PYTHON) -m pytest -q -ra tests/integration --veltrane=$(BUILD)/veltrane

test: unit integration

# A TLS demo tunnel in the foreground: demo certificates on first run, a small backend.
run demo: build
	@$(PYTHON) examples/demo.py $(BUILD)/veltrane

# libFuzzer targets over the parsers and formatters, FUZZ_SECONDS each (default 60).
FUZZ_SECONDS ?= 60
fuzz:
	@$(MAKE) --no-print-directory deps PACKAGES="clang libclang-rt-14-dev libfuzzer-14-dev libssl-dev cmake ninja-build"
	tests/fuzz/run.sh $(FUZZ_SECONDS)

# Speed against the peers on loopback: a Release build, the peers from Debian packages,
# then the harness (BENCH_QUICK=1 for a short run, BENCH_REPEAT=N repetitions).
BENCH_BUILD ?= build-bench
BENCH_PACKAGES := stunnel4 haproxy hitch nginx-light libnginx-mod-stream socat iperf3 wrk openssl gcc libssl-dev util-linux
bench:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD)
	$(PYTHON) bench/bench.py --veltrane $(BENCH_BUILD)/veltrane

# The tests against g++ builds under AddressSanitizer+UBSan (build-asan/) and ThreadSanitizer
# (build-tsan/); fails on any report (tests/sanitize/run.sh says which tests run where).
test-sanitize: deps
	tests/sanitize/run.sh all

# TLS scanners (sslscan, testssl.sh) against a default and a hardened TLS listener.
SCAN_PACKAGES := sslscan testssl.sh
test-scan: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(SCAN_PACKAGES)"
	VELTRANE_SCAN=1 $(PYTHON) -m pytest -q -s tests/integration/test_scan.py --veltrane=$(BUILD)/veltrane

# Steady traffic through one tunnel for SOAK_SECONDS (default 300): memory flat, no errors.
SOAK_SECONDS ?= 300
soak: build
	VELTRANE_SOAK_SECONDS=$(SOAK_SECONDS) $(PYTHON) -m pytest -q -s tests/integration/test_soak.py \
	  --veltrane=$(BUILD)/veltrane

# A stripped Release build of the binary alone (INSTALL_BUILD), then the binary, the manual
# page, the configuration reference, the examples and the platform's service file under PREFIX
# (DESTDIR for a staged install).
INSTALL_BUILD ?= build-release
install: deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(INSTALL_BUILD) --target veltrane
	DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

# 32-bit ARM: cross-build with Debian's armhf toolchain, run the unit tests and a smoke run
# of the binary under qemu user-mode emulation.
ARMHF_PACKAGES := crossbuild-essential-armhf qemu-user libssl-dev:armhf libgtest-dev:armhf libstdc++6:armhf \
                  libc-ares-dev:armhf libseccomp-dev:armhf
# ARMHF_CLANG=1 compiles with clang++ for the same target, the compiler FreeBSD builds with,
# into build-armhf-clang/.
ARMHF_BUILD := build-armhf$(if $(ARMHF_CLANG),-clang)
ARMHF_FLAGS := $(if $(ARMHF_CLANG),-DVELTRANE_CROSS_CLANG=ON)
deps-armhf: deps
	@dpkg --print-foreign-architectures | grep -qx armhf || { \
	  if [ "$$(id -u)" = 0 ]; then dpkg --add-architecture armhf && apt-get update -qq; \
	  else echo "Run: sudo dpkg --add-architecture armhf && sudo apt-get update"; exit 1; fi; }
	@$(MAKE) --no-print-directory deps PACKAGES="$(ARMHF_PACKAGES) $(if $(ARMHF_CLANG),clang)"

cross-armhf: deps-armhf
	cmake -S . -B $(ARMHF_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake $(ARMHF_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ARMHF_BUILD)
	ctest --test-dir $(ARMHF_BUILD) -L unit --output-on-failure -j $$(nproc)
	printf '#!/bin/sh\nexec qemu-arm -L / "$$(dirname "$$0")/veltrane" "$$@"\n' > $(ARMHF_BUILD)/veltrane-qemu
	chmod +x $(ARMHF_BUILD)/veltrane-qemu
	$(PYTHON) -m pytest -q tests/integration/test_platform_smoke.py --veltrane=$(ARMHF_BUILD)/veltrane-qemu

clean:
	rm -rf $(BUILD) $(INSTALL_BUILD) build-armhf build-armhf-clang build-asan build-tsan build-fuzz
