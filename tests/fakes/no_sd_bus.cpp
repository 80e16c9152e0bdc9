// A shared library built as libsystemd.so.0 that holds none of sd-bus: a
// test puts it first on LD_LIBRARY_PATH to show a library without the
// functions the shutdown lock needs.
extern "C" int vorex_no_sd_bus() {
    return 0;
}
