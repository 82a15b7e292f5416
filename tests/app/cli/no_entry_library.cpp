// A loadable library that is no plug-in: it exports a function, but not PROTO_Interface.
extern "C" __attribute__((visibility("default"))) int NotTheEntryPoint() {
    return 1;
}
