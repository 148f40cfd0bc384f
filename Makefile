# Thin wrapper around CMake: `make` builds build/kofer, `make check` runs every test,
# `make check SANITIZE=1` runs them again under AddressSanitizer and UBSan.
BUILD ?= build
ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_FLAGS += -DKOFER_SANITIZE=ON
endif
ifneq ($(CI),)
CMAKE_FLAGS += -DKOFER_WERROR=ON
endif
JOBS ?= $(shell nproc)

.PHONY: all check bench clean configure

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: all
	bench/run

clean:
	rm -rf build build-sanitize
