# Quick start: `make demo` runs vorex on the bundled simulated server,
# `make check` builds and runs the whole test suite. Both install what is missing.
.PHONY: all deps build check demo bench fleet-bench package dist srpm clean

all: build

deps:
	@scripts/install-deps

# The program alone; `make check` builds the tests as well.
build: deps
	cmake --preset default
	cmake --build --preset default --target vorex

check: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

demo: build
	@examples/run-demo build/vorex

bench: build
	@bench/run build/vorex

# The Ansible rollout beside ad-hoc commands: 20 and 40 servers over SSH in network namespaces
# (needs root), 125 and 250 over the local connection. It prints its figures; not part of check.
fleet-bench: build
	/usr/bin/python3 -B ansible/tests/fleet/bench_fleet.py --vorex build/vorex --workdir build/fleet-bench

# The RPM of this build (CPack, cmake/package.cmake) and the Debian packages
# of HEAD (dpkg-buildpackage on debian/, in build/deb: scripts/make-deb;
# DEB_BUILD_OPTIONS=nocheck leaves the test suite out of that build).
package: build
	cd build && cpack
	scripts/make-deb build/deb

# The source tarball of HEAD, build/dist/vorex-VERSION.tar.gz (git archive),
# and the source RPM of packaging/rpm/vorex.spec beside it, for Red
# Hat-family builders (rpmbuild --rebuild, or rpmbuild -ta on the tarball).
dist:
	@scripts/make-dist build/dist
srpm: deps dist
	rpmbuild -bs --define "_topdir $(CURDIR)/build/dist/rpmbuild" \
	    --define "_sourcedir $(CURDIR)/build/dist" --define "_srcrpmdir $(CURDIR)/build/dist" \
	    packaging/rpm/vorex.spec

clean:
	rm -rf build build-asan build-fuzz
