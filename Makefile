# Thin wrapper around CMake: `make` builds build/kofer, `make check` runs every test,
# `make check SANITIZE=1` runs them again under AddressSanitizer and UBSan, and
# `make install` / `make uninstall` put kofer below $(DESTDIR)$(PREFIX) and take it away.
BUILD ?= build
ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_FLAGS += -DKOFER_SANITIZE=ON
endif
ifneq ($(CI),)
CMAKE_FLAGS += -DKOFER_WERROR=ON
endif
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all check bench clean configure install uninstall

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# The first configuration installs what the build needs (tools/deps: apt-get as root, else
# the line to run).
configure:
	@test -f $(BUILD)/build.ninja || { tools/deps && cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); }

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# bin/kofer, share/man/man1/kofer.1 and lib/kofer/handoff (the transfer program of -X,
# kept out of bin/ where another program of its name may live).
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes the files that install puts there (given the same PREFIX and DESTDIR), and
# lib/kofer when that leaves it empty.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/kofer" "$(DESTDIR)$(PREFIX)/share/man/man1/kofer.1" \
	      "$(DESTDIR)$(PREFIX)/lib/kofer/handoff"
	rmdir "$(DESTDIR)$(PREFIX)/lib/kofer" 2>/dev/null || true

bench: all
	bench/run

clean:
	rm -rf build build-sanitize
