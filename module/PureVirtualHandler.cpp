// A kernel image brings its own handler for a call through a pure virtual slot; so does the core,
// which therefore needs nothing of the C++ runtime. Such a call is a fault: stop at once.
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }
