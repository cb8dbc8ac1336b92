# Front door: every target installs what it needs on a Debian machine first.
BUILD       ?= build
CLANG_BUILD ?= build-clang
SUDO        := $(if $(filter 0,$(shell id -u)),,sudo)

PACKAGES := cmake ninja-build g++ clang libgtest-dev libcurl4-openssl-dev \
            zip unzip nginx-light openssl util-linux procps ca-certificates

.PHONY: all deps build build-clang test demo demo-download clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

# The same code built with clang++, warnings as errors.
build-clang: deps
	[ -f $(CLANG_BUILD)/build.ninja ] || \
	  cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++
	ninja -C $(CLANG_BUILD)

test: build build-clang
	cd $(BUILD) && ctest --output-on-failure

demo: build
	demo/run $(BUILD)

demo-download: build
	demo/run-download $(BUILD)

clean:
	rm -rf $(BUILD) $(CLANG_BUILD)
