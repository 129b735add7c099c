# Orvane Desktop: `make run`, `make test`, `make bench`.
.PHONY: setup build run test bench format clean

setup:
	@tools/setup.sh

build: setup
	cmake --preset release
	cmake --build build/release

run: setup
	cmake --preset release
	cmake --build build/release --target orvane-desktop
	@tools/run.sh

test: setup
	@tools/run-tests.sh

bench: setup
	cmake --preset release
	cmake --build build/release --target benchmarks
	@tools/run-benchmarks.sh build/release

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build
