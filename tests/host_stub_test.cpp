// host_stub_test.cpp - a shared library that looks like a control module but exports only
// startPLC, for the host's check that a module lacking exports is refused by name.
extern "C" __attribute__((visibility("default"))) int startPLC(int, char**) {
    return 1;
}
